// Zone files made for the tests, byte by byte as RFC 8536 lays them out: a version 1 file's one
// data block, or a later version's minimal first block, as zic -b slim writes it, then its 64-bit
// block and footer. Tests break them further by hand.
#pragma once

#include <stdint.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

/// A local time type: its UT offset, east, whether summer time, its abbreviation's index.
struct tzif_type {
    int32_t utoff;
    uint8_t isdst;
    uint8_t abbreviation;
};

/// What a zone file holds.
struct tzif_contents {
    char version = '2';                                    ///< '\0' for version 1, which has no footer
    std::vector<std::pair<int64_t, uint8_t>> transitions;  ///< each instant and its type
    std::vector<tzif_type> types{{0, 0, 0}};
    std::string abbreviations = "UTC";  ///< each ended by a NUL, the last one's added
    std::string footer = "UTC0";        ///< between the footer's line breaks
};

namespace tzif_detail {

inline void put(std::string &s, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        s += static_cast<char>((value >> (8 * i)) & 0xff);
}

inline void header(std::string &s, char version, size_t times, size_t types, size_t chars)
{
    s += "TZif";
    s += version;
    s.append(15, '\0');
    for (const size_t count : {types, types, size_t{0}, times, types, chars})
        put(s, count, 4);
}

inline void block(std::string &s, const tzif_contents &contents, int width)
{
    const std::string chars = contents.abbreviations + '\0';
    header(s, contents.version, contents.transitions.size(), contents.types.size(), chars.size());
    for (const auto &t : contents.transitions)
        put(s, static_cast<uint64_t>(t.first), width);
    for (const auto &t : contents.transitions)
        s += static_cast<char>(t.second);
    for (const tzif_type &t : contents.types) {
        put(s, static_cast<uint32_t>(t.utoff), 4);
        s += static_cast<char>(t.isdst);
        s += static_cast<char>(t.abbreviation);
    }
    s += chars;
    s.append(2 * contents.types.size(), '\0');  // the standard and UT indicators
}

}  // namespace tzif_detail

/// The bytes of a zone file that holds `contents`.
inline std::string tzif_bytes(const tzif_contents &contents)
{
    std::string s;
    if (contents.version == '\0') {
        tzif_detail::block(s, contents, 4);
        return s;
    }
    tzif_detail::header(s, contents.version, 0, 1, 1);
    s.append(6 + 1 + 2, '\0');  // one type of offset 0, an empty abbreviation, its two indicators
    tzif_detail::block(s, contents, 8);
    return s + "\n" + contents.footer + "\n";
}

/// Where the second header of a file of version 2 or later starts.
inline size_t tzif_second_header(const std::string &bytes)
{
    return bytes.find("TZif", 4);
}

/// Sets the 32-bit count at `at` (of a header: 20 for the first of its six) to `value`.
inline void tzif_set_count(std::string &bytes, size_t at, uint32_t value)
{
    std::string four;
    tzif_detail::put(four, value, 4);
    bytes.replace(at, 4, four);
}

/// The bytes of file `path`, or "" where it cannot be read.
inline std::string file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
