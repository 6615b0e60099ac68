// Each test GoogleTest skips, noted with its reason where the suite's last test says them: CTest's
// summary names a skipped test, never why (tests/CMakeLists.txt, "skipped").
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

class skip_notes : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo &info) override
    {
        const char *dir = std::getenv("KTZ_SKIP_NOTES");
        if (dir == nullptr || !info.result()->Skipped())
            return;
        std::string why;
        for (int i = 0; i < info.result()->total_part_count(); ++i) {
            const ::testing::TestPartResult &part = info.result()->GetTestPartResult(i);
            if (part.skipped())
                why = part.message();
        }
        why = why.substr(0, why.find('\n'));
        const std::string name = std::string(info.test_suite_name()) + "." + info.name();
        std::string file = name;
        for (char &c : file)
            c = c == '/' ? '_' : c;
        mkdir(dir, 0755);
        std::ofstream(std::string(dir) + "/" + file) << name << ": " << why << "\n";
    }
};

[[maybe_unused]] const bool noted = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new skip_notes);
    return true;
}();

}  // namespace
