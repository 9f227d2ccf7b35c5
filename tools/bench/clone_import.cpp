// The clone import of a large install against `cp -a` of the same tree: on every core this process may use with
// the default pool and with a pool of two workers, and with both pinned to two cores; the median of several runs
// of each, alternating which goes first.
//
// Environment: QV_BENCH_FILES (file count, default 2000), QV_BENCH_KIB (size of each file, default 256),
// QV_BENCH_RUNS (runs of each, default 5), QV_BENCH_POOLS (other pool sizes measured on all cores, separated by
// ':', default 2), QV_BENCH_DIR (where the temporary folder is made, default the
// system's temporary folder), QV_BENCH_COLD (1: the source tree is read cold in every timed run, default 0: with
// the page cache warm). Nothing is written outside that temporary folder, which is removed at the end.
//
// Cold, as root with loop devices, the source tree lives on a small ext4 file system of its own, in an image file in
// the temporary folder attached to a loop device that reads with direct I/O, past the page cache of the disk beneath;
// before every run (the import's and cp's alike) it is unmounted, its device's buffers dropped and it is mounted again
// read-only, so file data, inodes and folder listings all come from the disk. Where the kernel allows, the mount is
// made in a mount namespace of this process alone, so it goes with the process however that ends, and the loop device
// is cleared once nothing holds it. Without root or loop devices, the cached pages of every source file are dropped
// instead after the file system is synced: data cold, metadata still cached; the report says which it was. Either way
// the copies go to the temporary folder on the ordinary disk, where a real import writes too: both copies write to the
// same place and pay the same for it, and only the reading differs from the cached runs.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_common.hpp"
#include "install/import.hpp"
#include "support/clone_home.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

using bench::env_size;
using bench::seconds;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Writes back what the last run left dirty, so neither run pays for the other's pages.
void settle(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::syncfs(fd);
    ::close(fd);
}

// Pseudo-random bytes (xorshift) so nothing compresses or deduplicates.
void make_tree(const fs::path& src, std::size_t files, std::size_t each) {
    content_testing::make_complete_install(src);
    std::uint64_t state = 0x2545F4914F6CDD1DULL;
    std::string buf(each, '\0');
    for (std::size_t i = 0; i < files; ++i) {
        for (std::size_t k = 0; k + 8 <= each; k += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(&buf[k], &state, 8);
        }
        fs::path p = src / (i % 3 != 0 ? "Data" : "Sounds") / ("pack" + std::to_string(i / 200)) /
                     ("blob" + std::to_string(i) + ".pak");
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
}

// Drops the cached pages of every regular file under `dir` once the file system has written them back; the
// inodes and folder listings stay cached.
void drop_file_pages(const fs::path& dir) {
    settle(dir);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code tec;
        if (!it->is_regular_file(tec) || it->is_symlink(tec)) continue;
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// The source tree's own file system: an ext4 image in a file, on a loop device reading with direct I/O, mounted
// at `mount_point`. Unmounted, detached and removed when it goes, whatever was set up by then.
class LoopSource {
public:
    // Sets it up with room for `bytes` of files in `inodes` entries, mounted for writing the tree; nullopt (and
    // the reason in `why`) where this cannot be done here.
    static std::optional<LoopSource> make(const fs::path& image, const fs::path& mount_point, std::uint64_t bytes,
                                          std::uint64_t inodes, std::string& why);
    LoopSource(LoopSource&& o) noexcept
        : image_(std::exchange(o.image_, {})),
          mount_point_(std::exchange(o.mount_point_, {})),
          device_(std::exchange(o.device_, {})),
          image_fd_(std::exchange(o.image_fd_, -1)),
          loop_fd_(std::exchange(o.loop_fd_, -1)),
          mounted_(std::exchange(o.mounted_, false)),
          direct_(o.direct_) {}
    LoopSource(const LoopSource&) = delete;
    LoopSource& operator=(const LoopSource&) = delete;
    LoopSource& operator=(LoopSource&&) = delete;
    ~LoopSource() {
        if (mounted_ && ::umount2(mount_point_.c_str(), 0) != 0) ::umount2(mount_point_.c_str(), MNT_DETACH);
        if (loop_fd_ >= 0) {
            ::ioctl(loop_fd_, LOOP_CLR_FD, 0);  // the auto-clear flag detaches it too, once nothing holds it
            ::close(loop_fd_);
        }
        if (image_fd_ >= 0) ::close(image_fd_);
        std::error_code ec;
        if (!image_.empty()) fs::remove(image_, ec);
        if (!mount_point_.empty()) fs::remove(mount_point_, ec);
    }

    // Unmounts it, drops what the kernel holds of its device and image, and mounts it again read-only.
    bool make_cold(std::string& why) {
        if (mounted_ && ::umount2(mount_point_.c_str(), 0) != 0) {
            why = errno_text("unmount");
            return false;
        }
        mounted_ = false;
        ::ioctl(loop_fd_, BLKFLSBUF, 0);
        ::fdatasync(image_fd_);
        ::posix_fadvise(image_fd_, 0, 0, POSIX_FADV_DONTNEED);
        return mount(MS_RDONLY, why);
    }
    [[nodiscard]] const std::string& device() const { return device_; }
    // What the device has read since it was attached, from its statistics (counted in 512-byte sectors).
    [[nodiscard]] double read_mib() const {
        std::ifstream stat("/sys/block/" + fs::path(device_).filename().string() + "/stat");
        double reads = 0;
        double merged = 0;
        double sectors = 0;
        stat >> reads >> merged >> sectors;
        return sectors * 512 / (1 << 20);
    }
    [[nodiscard]] bool direct() const { return direct_; }

private:
    LoopSource(fs::path image, fs::path mount_point) : image_(std::move(image)), mount_point_(std::move(mount_point)) {}

    bool mount(unsigned long flags, std::string& why) {
        if (::mount(device_.c_str(), mount_point_.c_str(), "ext4", flags, nullptr) != 0) {
            why = errno_text("mount " + device_);
            return false;
        }
        mounted_ = true;
        return true;
    }

    // A free loop device bound to the image; a few tries, as another process may take the free one first.
    bool attach(std::string& why) {
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (control < 0) {
            why = errno_text("/dev/loop-control");
            return false;
        }
        for (int attempt = 0; attempt < 5 && loop_fd_ < 0; ++attempt) {
            const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
            if (n < 0) {
                why = errno_text("no free loop device");
                break;
            }
            device_ = "/dev/loop" + std::to_string(n);
            const int fd = ::open(device_.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) {
                why = errno_text(device_);
                break;
            }
            // What `losetup --direct-io=on` asks for, and cleared once nothing holds the device.
            loop_config config{};
            config.fd = static_cast<__u32>(image_fd_);
            config.info.lo_flags = LO_FLAGS_DIRECT_IO | LO_FLAGS_AUTOCLEAR;
            if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
                loop_fd_ = fd;
                break;
            }
            why = errno_text("attach " + device_);
            ::close(fd);
            if (errno != EBUSY) break;
        }
        ::close(control);
        if (loop_fd_ < 0) return false;
        // The kernel turns direct I/O down where the image's disk cannot align to it; then the image's own
        // pages, dropped before every run, are all that stays between the reads and the disk.
        loop_info64 info{};
        direct_ = ::ioctl(loop_fd_, LOOP_GET_STATUS64, &info) == 0 && (info.lo_flags & LO_FLAGS_DIRECT_IO) != 0;
        return true;
    }

    fs::path image_;
    fs::path mount_point_;
    std::string device_;
    int image_fd_ = -1;
    int loop_fd_ = -1;
    bool mounted_ = false;
    bool direct_ = false;
};

std::optional<LoopSource> LoopSource::make(const fs::path& image, const fs::path& mount_point, std::uint64_t bytes,
                                           std::uint64_t inodes, std::string& why) {
    if (::geteuid() != 0) {
        why = "not root";
        return std::nullopt;
    }
    LoopSource s(image, mount_point);
    std::error_code ec;
    fs::create_directories(mount_point, ec);
    s.image_fd_ = ::open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (s.image_fd_ < 0) {
        why = errno_text("image");
        return std::nullopt;
    }
    if (::ftruncate(s.image_fd_, static_cast<off_t>(bytes)) != 0) {
        why = errno_text("image size");
        return std::nullopt;
    }
    // Inode tables and journal written now, not by the kernel's lazy initialisation in the middle of a run.
    auto r = testing_support::run_program({"mkfs.ext4", "-q", "-F", "-m", "0", "-N", std::to_string(inodes), "-E",
                                           "lazy_itable_init=0,lazy_journal_init=0,nodiscard", image.string()},
                                          {}, 600);
    if (r.status != 0) {
        why = "mkfs.ext4 failed: " + r.err;
        return std::nullopt;
    }
    if (!s.attach(why) || !s.mount(0, why)) return std::nullopt;
    return s;
}

// The mounts of this process kept from every other: what it mounts is gone with it, even when it is killed.
bool own_mount_namespace() {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

struct Row {
    std::string what;
    double import_s;
    double cp_s;
    double import_mib;  // read from the source's device, the least of any run: what each run read at least
    double cp_mib;
};

}  // namespace

int main() {
    const std::size_t files = env_size("QV_BENCH_FILES", 2000);
    const std::size_t kib = env_size("QV_BENCH_KIB", 256);
    const int runs = static_cast<int>(std::max<std::size_t>(1, env_size("QV_BENCH_RUNS", 5)));
    const bool cold = env_size("QV_BENCH_COLD", 0) != 0;
    bench::use_bench_dir();
    // While this is the only thread: a thread's mount namespace is its own, and the later ones inherit it.
    const bool own_mounts = cold && own_mount_namespace();

    content_testing::CloneHome home(false);
    fs::path src = home.root() / "install";
    const std::uint64_t per_file = ((kib << 10) + 4095) / 4096 * 4096 + 4096;
    const std::uint64_t inodes = files + 4096;  // the folders and required files too
    const std::uint64_t bytes = (files * per_file + inodes * 256 + (64ULL << 20)) / 4 * 5;
    std::string why;
    // After `home`, so it is unmounted before the temporary folder goes.
    std::optional<LoopSource> loop =
        cold ? LoopSource::make(home.root() / "source.img", home.root() / "source", bytes, inodes, why)
             : std::optional<LoopSource>{};
    std::string cold_how = "no: the page cache is warmed first";
    if (loop) {
        src = home.root() / "source" / "install";
        cold_how = "yes: an ext4 image on " + loop->device() +
                   (loop->direct() ? " (direct I/O)" : " (cached I/O, the image's pages dropped)") +
                   ", remounted before every run" +
                   (own_mounts ? "" : "; the mount is not in a namespace of this process alone");
    } else if (cold) {
        cold_how =
            "data only: the files' cached pages dropped before every run, inodes and folders "
            "still cached (no loop file system: " +
            why + ")";
    }
    make_tree(src, files, kib << 10);
    home.env.set("ORVANE_GAME_DIR", src.string());
    const std::uint32_t total = util::count_files(src);
    const fs::path cp_target = home.root() / "cp-copy";

    cpu_set_t all;
    CPU_ZERO(&all);
    ::sched_getaffinity(0, sizeof all, &all);
    const int cores = CPU_COUNT(&all);
    std::printf("%u files (%zu of %zu KiB and the required files) under %s; %d cores usable\n", total, files, kib,
                src.c_str(), cores);
    std::printf("source read cold: %s\n", cold_how.c_str());

    // Before every timed run: what the last run left dirty is written back, and the source made cold if asked.
    // Once that fails, no run is timed any more and the benchmark ends in failure.
    std::string broken;
    auto prepare = [&] {
        settle(home.root());
        if (!cold || !broken.empty()) return broken.empty();
        if (!loop) {
            drop_file_pages(src);
        } else if (!loop->make_cold(why)) {
            broken = "the source could not be made cold: " + why;
        }
        return broken.empty();
    };

    unsigned pool = 0;  // the default: one worker per usable core, at most eight
    auto run_import = [&] {
        std::error_code ec;
        fs::remove_all(home.game(), ec);
        if (!prepare()) return std::pair{0.0, 0.0};
        const double read0 = loop ? loop->read_mib() : 0;
        const double s = seconds([&] {
            auto r = install::import_game({}, pool);
            if (!r) std::fprintf(stderr, "import failed: %s\n", r.error().c_str());
        });
        return std::pair{s, loop ? loop->read_mib() - read0 : 0};
    };
    auto run_cp = [&] {
        std::error_code ec;
        fs::remove_all(cp_target, ec);
        if (!prepare()) return std::pair{0.0, 0.0};
        const double read0 = loop ? loop->read_mib() : 0;
        const double s = seconds([&] {
            auto r = testing_support::run_program({"cp", "-a", src.string(), cp_target.string()}, {}, 3600);
            if (r.status != 0) std::fprintf(stderr, "cp failed: %s\n", r.err.c_str());
        });
        return std::pair{s, loop ? loop->read_mib() - read0 : 0};
    };
    auto measure = [&](const std::string& what) {
        std::vector<double> imports;
        std::vector<double> cps;
        Row row{what, 0, 0, 1e300, 1e300};
        auto add = [](std::vector<double>& times, double& least_mib, std::pair<double, double> run) {
            times.push_back(run.first);
            least_mib = std::min(least_mib, run.second);
        };
        (void)run_import();  // warms the page cache with the source for both (in cold runs, the programs only)
        for (int round = 0; round < runs && broken.empty(); ++round) {
            if (round % 2 != 0) {
                add(cps, row.cp_mib, run_cp());
                add(imports, row.import_mib, run_import());
            } else {
                add(imports, row.import_mib, run_import());
                add(cps, row.cp_mib, run_cp());
            }
        }
        if (!broken.empty()) return row;  // not every run was timed
        row.import_s = median(imports);
        row.cp_s = median(cps);
        return row;
    };

    std::vector<Row> rows;
    rows.push_back(measure("all cores"));
    // QV_BENCH_POOLS: pool sizes measured beside the default on all cores (default 2).
    for (const std::size_t size : bench::env_list("QV_BENCH_POOLS", {2})) {
        pool = static_cast<unsigned>(size);
        rows.push_back(measure("all cores, pool of " + std::to_string(size)));
    }
    pool = 0;
    if (cores > 2) {
        // cp inherits the pinning, so both run on the same two cores.
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int c = 0, kept = 0; c < CPU_SETSIZE && kept < 2; ++c) {
            if (CPU_ISSET(c, &all)) {
                CPU_SET(c, &two);
                ++kept;
            }
        }
        ::sched_setaffinity(0, sizeof two, &two);
        rows.push_back(measure("pinned to 2 cores"));  // the default pool: 2
        ::sched_setaffinity(0, sizeof all, &all);
    }
    if (!broken.empty()) {
        std::fprintf(stderr, "%s\n", broken.c_str());
        return 1;  // the source's file system and the temporary folder go with the locals
    }
    std::error_code ec;
    fs::remove_all(home.game(), ec);
    fs::remove_all(cp_target, ec);

    const std::string head = "median of " + std::to_string(runs);
    std::printf("\n%-26s %10s %10s %9s", head.c_str(), "import s", "cp -a s", "vs cp -a");
    // Cold on the loop device, what each run read from it shows the source was cold for both.
    if (loop) std::printf(" %12s %12s", "import MiB", "cp -a MiB");
    std::printf("\n");
    for (const Row& r : rows) {
        std::printf("%-26s %10.3f %10.3f %8.2fx", r.what.c_str(), r.import_s, r.cp_s, r.import_s / r.cp_s);
        if (loop) std::printf(" %12.1f %12.1f", r.import_mib, r.cp_mib);
        std::printf("\n");
    }
    return 0;
}
