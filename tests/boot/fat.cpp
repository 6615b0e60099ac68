// FAT file times, shared by the kinds of booted guest (guest.h).
#include "guest.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <linux/module.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "raw_record.h"

// Loads kernel modules by list, mounts a FAT image through a loop device, and measures how far
// file times shift. write_fat stores the clock's second as a file's text; offset_minutes later
// subtracts that text from the file's modification time, leaving only the shift between storing
// and decoding. remount_in_utc comes after the writes, to show the times as stored.
bool load_modules(const char *group)
{
    char path[128];
    std::snprintf(path, sizeof path, "/modules/%s.order", group);
    FILE *order = std::fopen(path, "r");
    if (order == nullptr) {
        std::printf("ktz-boot: %s: %s\n", path, std::strerror(errno));
        return false;
    }
    bool loaded = true;
    char name[96];
    // finit_module resolves no dependencies, so the list must name a module after those it needs.
    while (std::fscanf(order, "%95s", name) == 1) {
        std::snprintf(path, sizeof path, "/modules/%s", name);
        const size_t length = std::strlen(name);
        // The flag has the kernel decompress the module itself; the length test keeps the suffix
        // pointer inside the name.
        const int flags = length > 3 && std::strcmp(name + length - 3, ".xz") == 0 ? MODULE_INIT_COMPRESSED_FILE : 0;
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        // A module already loaded counts as success; any other failure is remembered while the
        // rest are still tried.
        if (fd < 0 || (syscall(SYS_finit_module, fd, "", flags) != 0 && errno != EEXIST)) {
            std::printf("ktz-boot: loading %s: %s\n", path, std::strerror(errno));
            loaded = false;
        }
        if (fd >= 0)
            close(fd);
    }
    std::fclose(order);
    return loaded;
}

bool load_fat_modules()
{
    return load_modules("fat");
}

bool attach_image(const char *image_path, char *device, size_t size)
{
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int n = control < 0 ? -1 : ioctl(control, LOOP_CTL_GET_FREE);
    if (control >= 0)
        close(control);
    if (n < 0)
        return false;
    std::snprintf(device, size, "/dev/loop%d", n);
    const int loop = open(device, O_RDWR | O_CLOEXEC);
    const int image = open(image_path, O_RDWR | O_CLOEXEC);
    // The loop device keeps its own reference to the image, so it stays attached once both
    // descriptors are closed.
    const bool attached = loop >= 0 && image >= 0 && ioctl(loop, LOOP_SET_FD, image) == 0;
    if (image >= 0)
        close(image);
    if (loop >= 0)
        close(loop);
    return attached;
}

bool mount_fat()
{
    char device[32] = {};
    mkdir("/fat", 0755);
    return attach_image("/fat.img", device, sizeof device) && mount(device, "/fat", "vfat", 0, nullptr) == 0;
}

int write_fat(const char *path)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld\n", nanoseconds(CLOCK_REALTIME) / 1000000000);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool ok = fd >= 0 && write(fd, text, std::strlen(text)) > 0 && fsync(fd) == 0;
    if (fd >= 0)
        close(fd);
    return ok ? 0 : 1;
}

// FAT keeps time in steps of two seconds, well within a minute. Read only on a read-only mount:
// reading on the device's mount would mark the file's access date for writing, and the driver
// would stamp it anew with the record as it is then.
long long offset_minutes(const char *path)
{
    long long written = -1;
    FILE *f = std::fopen(path, "r");
    const bool read = f != nullptr && std::fscanf(f, "%lld", &written) == 1;
    if (f != nullptr)
        std::fclose(f);
    struct stat st {};
    if (!read || stat(path, &st) != 0)
        return -99999;
    // Rounding absorbs the lost second: 3599 / 60 = 59.98 gives 60.
    return std::llround(static_cast<double>(st.st_mtime - written) / 60.0);
}

long long fat_offset_minutes(const char *name)
{
    char path[64];
    std::snprintf(path, sizeof path, "/fat/%s", name);
    return offset_minutes(path);
}

// Unmounting writes FAT's pending data out and drops its cached inodes. With tz=UTC the driver
// applies no offset, so a file written at record -60 reads as +60 minutes.
bool remount_in_utc()
{
    char device[32] = {};
    return umount("/fat") == 0 && attach_image("/fat.img", device, sizeof device) &&
           mount(device, "/fat", "vfat", MS_RDONLY, "tz=UTC") == 0;
}
