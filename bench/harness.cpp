// Times kestrom against install(1), cp(1) with chmod(1), a static no-op and a
// minimal static copy, case by case, alternating the tools run by run.
//
//   harness OUT_DIR KESTROM NOOP FLOOR PEAK [--quick [PASSTHROUGH_FS [FLOORS]]]
//   harness OUT_DIR KESTROM NOOP FLOOR PEAK --witness PASSTHROUGH_FS [KESTROM_BEFORE]
//   harness OUT_DIR KESTROM NOOP FLOOR PEAK --hardening FLOORS
//   (and --holes-and-across, --fuse, --guards)
// where FLOORS is PLAIN FLOOR_HARDENED FLOOR_MUSL FLOOR_NOLIBC: kestrom built
// without its hardening flags, and the floor hardened with glibc, with musl
// and with no C library.
//
// Must run as root in a mount namespace of its own (bench/run does both): it
// mounts tmpfs and an XFS image for the cases that need them.
#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Command = std::vector<std::string>;

struct Tool {
  std::string name;
  std::function<std::vector<Command>(const std::string&, const std::string&)> commands;
};

void fail(const std::string& what) {
  std::fprintf(stderr, "harness: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "harness: failed: %s\n", command.c_str());
    std::exit(1);
  }
}

std::string output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char chunk[4096];
  std::size_t n;
  while (pipe != nullptr && (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
    out.append(chunk, n);
  if (pipe != nullptr) ::pclose(pipe);
  return out;
}

// Wall time from spawn to exit, and the CPU time (user and system) the
// process spent: the second does not wait on the disk.
struct Timing {
  double wall = 0;
  double cpu = 0;
  long pageFaults = 0;      // minor and major
  long long bytesRead = 0;  // rchar: read, pread, sendfile and copy_file_range alike
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// The bytes an exited process read, from its /proc/PID/io, which stays until
// it is reaped: counted by the kernel, at no cost to the run.
long long bytesReadBy(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value = -1;
  while (in >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

// Runs one command to its end with stdout and stderr on /dev/null.
Timing spawn(const Command& command) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) fail(command[0]);
  siginfo_t exited{};
  ::waitid(P_PID, static_cast<id_t>(pid), &exited, WEXITED | WNOWAIT);
  auto end = std::chrono::steady_clock::now();
  long long bytesRead = bytesReadBy(pid);
  int status;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "harness: %s exited with %d\n", command[0].c_str(), status);
    std::exit(1);
  }
  return {std::chrono::duration<double>(end - start).count(),
          seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_minflt + usage.ru_majflt,
          bytesRead};
}

// A tool that is one program run as PROGRAM SRC DST.
Tool copyingTool(const std::string& name, const std::string& program) {
  return {name, [program](auto& s, auto& d) { return std::vector<Command>{{program, s, d}}; }};
}

Timing runTool(const Tool& tool, const std::string& src, const std::string& dst) {
  Timing total;
  for (const Command& command : tool.commands(src, dst)) {
    Timing one = spawn(command);
    total.wall += one.wall;
    total.cpu += one.cpu;
    total.bytesRead += one.bytesRead;
  }
  return total;
}

// The peak resident memory of the tool's processes, in KiB. The spawner's own
// memory counts into a child's peak, so the tiny static peak program spawns.
long peakOf(const Tool& tool, const std::string& src, const std::string& dst,
            const std::string& peak) {
  long most = 0;
  for (Command command : tool.commands(src, dst)) {
    std::string report = dst + ".peak";
    command.insert(command.begin(), {peak, report});
    spawn(command);
    std::ifstream in(report);
    long kib = 0;
    in >> kib;
    most = std::max(most, kib);
    ::unlink(report.c_str());
  }
  return most;
}

void makeFile(const std::string& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 random(size);
  std::vector<std::uint64_t> chunk(1 << 17);
  for (std::size_t written = 0; written < size;) {
    for (auto& word : chunk) word = random();
    std::size_t n = std::min(size - written, chunk.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
    written += n;
  }
  if (!out) fail("write " + path);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Place {
  std::string name;
  std::string srcDir;
  std::string dstDir;
};

struct Case {
  Place place;
  std::size_t size;
  bool existing;
  bool sparse = false;  // 16 extents of 64 KiB, holes between them
};

struct Result {
  Case c;
  std::map<std::string, double> seconds;     // median wall time, per run
  std::map<std::string, double> cpu;         // median CPU time, per run
  std::map<std::string, long> maxrssKiB;     // the highest seen
  std::map<std::string, long> allocatedKiB;  // the destination's, the most seen
  // Per round, each tool's time over the named tool's: the runs of one round
  // follow each other, so the machine's swings cancel out of the ratio.
  std::map<std::string, std::map<std::string, double>> pairedRatio;
};

// A file of size bytes holding 1 MiB of data: 16 extents of 64 KiB, spread
// evenly, with a hole after each.
void makeSparseFile(const std::string& path, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) fail("open " + path);
  std::vector<char> extent(64 * 1024);
  std::mt19937 random(7);
  for (char& byte : extent) byte = static_cast<char>(random());
  for (std::size_t i = 0; i < 16; ++i)
    if (::pwrite(fd, extent.data(), extent.size(), static_cast<off_t>(i * (size / 16))) < 0)
      fail("write " + path);
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) fail("truncate " + path);
  ::close(fd);
}

// Makes to a full copy of from, every byte written out.
void fillFrom(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) fail("open " + from + " or " + to);
  std::vector<char> buf(1 << 20);
  for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;)
    if (::write(out, buf.data(), static_cast<std::size_t>(n)) != n) fail("write " + to);
  ::close(in);
  ::close(out);
}

long allocatedKiB(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long>(st.st_blocks / 2);
}

std::string sizeName(std::size_t size) {
  if (size >= (1UL << 30)) return std::to_string(size >> 30) + " GiB";
  if (size >= (1UL << 20)) return std::to_string(size >> 20) + " MiB";
  return std::to_string(size >> 10) + " KiB";
}

// Per-run times of each tool, rounds alternating the order of the tools.
Result measure(const std::vector<Tool>& tools, const Case& c, int rounds, int runsInARow,
               const std::string& peak) {
  std::string src = c.place.srcDir + (c.sparse ? "/sparse-" : "/src-") + std::to_string(c.size);
  if (::access(src.c_str(), F_OK) != 0)
    c.sparse ? makeSparseFile(src, c.size) : makeFile(src, c.size);
  std::map<std::string, std::vector<double>> times, cpuTimes;
  std::string dense = c.place.dstDir + "/dense-" + std::to_string(c.size);
  if (c.existing && c.sparse && ::access(dense.c_str(), F_OK) != 0) makeFile(dense, c.size);
  Result result{c, {}, {}, {}, {}, {}};
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < tools.size(); ++i) {
      const Tool& tool = tools[(i + static_cast<std::size_t>(round)) % tools.size()];
      std::string dst = c.place.dstDir + "/dst-" + tool.name;
      Timing total;
      for (int run = 0; run < runsInARow; ++run) {
        if (!c.existing) {
          ::unlink(dst.c_str());
        } else if (c.sparse) {
          fillFrom(dense, dst);  // full of data again: the run before left holes
        } else if (::access(dst.c_str(), F_OK) != 0) {
          (void)runTool(tool, src, dst);  // the first run makes the old file
          if (tool.name == "no-op") makeFile(dst, c.size);
        }
        // No run may pay for the writeback of the one before it.
        if (c.size >= 64 * 1024 * 1024) ::sync();
        Timing one = runTool(tool, src, dst);
        total.wall += one.wall;
        total.cpu += one.cpu;
        if (tool.name != "no-op")
          result.allocatedKiB[tool.name] =
              std::max(result.allocatedKiB[tool.name], allocatedKiB(dst));
      }
      times[tool.name].push_back(total.wall / runsInARow);
      cpuTimes[tool.name].push_back(total.cpu / runsInARow);
    }
  }
  for (const Tool& tool : tools) {
    std::string dst = c.place.dstDir + "/dst-" + tool.name;
    if (!c.existing) ::unlink(dst.c_str());
    result.maxrssKiB[tool.name] = peakOf(tool, src, dst, peak);
  }
  for (auto& [name, values] : times) result.seconds[name] = median(values);
  for (auto& [name, values] : times)
    for (auto& [other, others] : times) {
      std::vector<double> ratios;
      for (std::size_t i = 0; i < values.size(); ++i) ratios.push_back(values[i] / others[i]);
      result.pairedRatio[name][other] = median(ratios);
    }
  for (auto& [name, values] : cpuTimes) result.cpu[name] = median(values);
  for (const Tool& tool : tools) ::unlink((c.place.dstDir + "/dst-" + tool.name).c_str());
  return result;
}

// Syscalls from execve to exit_group, every process of the tool together.
long countSyscalls(const Tool& tool, const std::string& src, const std::string& dst,
                   const std::string& scratch) {
  long calls = 0;
  ::unlink(dst.c_str());
  for (const Command& command : tool.commands(src, dst)) {
    std::string log = scratch + "/strace.log";
    std::string line = "strace -f -qq -o " + log;
    for (const std::string& arg : command) line += " '" + arg + "'";
    shell(line + " >/dev/null");
    std::ifstream in(log);
    for (std::string text; std::getline(in, text);)
      if (text.find("+++") == std::string::npos && text.find("resumed>") == std::string::npos &&
          text.find("---") == std::string::npos)
        ++calls;
  }
  return calls;
}

// User-space instructions, every process of the tool together, from the
// summary of callgrind's own file: its stderr carries the tool's messages too.
long countInstructions(const Tool& tool, const std::string& src, const std::string& dst,
                       const std::string& scratch) {
  long instructions = 0;
  ::unlink(dst.c_str());
  for (const Command& command : tool.commands(src, dst)) {
    std::string counts = scratch + "/callgrind.out";
    std::string line = "valgrind --tool=callgrind --callgrind-out-file=" + counts;
    for (const std::string& arg : command) line += " '" + arg + "'";
    shell(line + " >/dev/null 2>&1");
    std::ifstream in(counts);
    std::string text;
    bool found = false;
    while (!found && std::getline(in, text)) found = text.rfind("summary: ", 0) == 0;
    if (!found) {
      std::fprintf(stderr, "harness: no summary in %s for %s\n", counts.c_str(),
                   command[0].c_str());
      std::exit(1);
    }
    instructions += std::atol(text.c_str() + 9);
    ::unlink(counts.c_str());
  }
  return instructions;
}

struct Verdict {
  std::string target;
  double value;
  double limit;
  std::string unit;
};

// Appends the verdicts to the table, prints it and keeps it in OUT_DIR. A
// quick run's figures are not timings: it gives no verdicts.
void report(std::ostringstream& table, const std::vector<Verdict>& verdicts, const std::string& out,
            bool quick) {
  if (!quick) table << "\n| target | measured | limit | verdict |\n|---|---:|---:|---|\n";
  // Counts in full: a size held to the byte must not read as 2.621e+05.
  auto figure = [](double x) {
    char text[32];
    std::snprintf(text, sizeof text, x == std::floor(x) && std::fabs(x) < 1e15 ? "%.0f" : "%.4g",
                  x);
    return std::string(text);
  };
  for (const Verdict& v : quick ? std::vector<Verdict>{} : verdicts)
    table << "| " << v.target << " | " << figure(v.value) << v.unit << " | " << figure(v.limit)
          << v.unit << " | " << (v.value <= v.limit ? "pass" : "MISS") << " |\n";
  std::ofstream(out + "/table.md") << table.str();
  std::fputs(table.str().c_str(), stdout);
}

// A case whose source is made afresh before every run, untimed: a file just
// written is not the same file once it has been copied or synced.
struct FreshCase {
  std::string name;
  std::function<void(const std::string&)> makeSource;
  std::string srcDir;
  std::string dstDir;
};

struct FreshResult {
  std::string name;
  std::map<std::string, double> seconds;       // median wall time
  std::map<std::string, long> allocatedKiB;    // the destination's, synced, the most seen
  std::map<std::string, double> pairedToCp;    // median of each round's ratio to cp
  std::map<std::string, long long> bytesRead;  // by the tool's processes, the most seen
  std::map<std::string, int> wrongCopies;      // runs whose copy failed the case's check
  long sourceKiB = 0;                          // the source's count as a run found it, the most
};

// Writes back the file system that holds path, and no other: the source a
// run leaves dirty is removed unwritten, and other people's work on the
// machine is theirs to write.
void syncFileSystemOf(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0 || ::syncfs(fd) != 0) fail("syncfs " + path);
  ::close(fd);
}

// Whether the copy at dst, synced, is what the source held.
using CopyCheck = std::function<bool(const std::string& dst)>;

FreshResult measureFresh(const std::vector<Tool>& tools, const FreshCase& c, int rounds,
                         const CopyCheck& check = {}) {
  std::string src = c.srcDir + "/fresh-src";
  FreshResult result{c.name, {}, {}, {}, {}, {}, 0};
  std::map<std::string, std::vector<double>> times;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < tools.size(); ++i) {
      const Tool& tool = tools[(i + static_cast<std::size_t>(round)) % tools.size()];
      std::string dst = c.dstDir + "/fresh-dst-" + tool.name;
      ::unlink(dst.c_str());
      ::unlink(src.c_str());
      c.makeSource(src);
      result.sourceKiB = std::max(result.sourceKiB, allocatedKiB(src));
      Timing run = runTool(tool, src, dst);
      times[tool.name].push_back(run.wall);
      result.bytesRead[tool.name] = std::max(result.bytesRead[tool.name], run.bytesRead);
      syncFileSystemOf(dst);
      result.allocatedKiB[tool.name] = std::max(result.allocatedKiB[tool.name], allocatedKiB(dst));
      result.wrongCopies[tool.name] += check && !check(dst) ? 1 : 0;
      ::unlink(dst.c_str());
    }
  }
  ::unlink(src.c_str());
  for (auto& [name, values] : times) {
    result.seconds[name] = median(values);
    std::vector<double> ratios;
    for (std::size_t i = 0; i < values.size(); ++i) ratios.push_back(values[i] / times["cp"][i]);
    result.pairedToCp[name] = median(ratios);
  }
  return result;
}

// 2,048 extents of 4 KiB, 64 KiB apart, as many small writes leave a file.
void makeManyExtents(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) fail("open " + path);
  std::vector<char> block(4096);
  std::mt19937 random(11);
  for (char& byte : block) byte = static_cast<char>(random());
  for (off_t i = 0; i < 2048; ++i)
    if (::pwrite(fd, block.data(), block.size(), i * 65536) < 0) fail("write " + path);
  if (::ftruncate(fd, off_t{2048} * 65536) != 0) fail("truncate " + path);
  ::close(fd);
}

// The guards against file systems that lie about holes, on honest ones:
// preallocated sparse sources and sources of many small extents, against
// cp(1) alone, paired.
void guards(const std::string& kestrom, const std::string& ext4, const std::string& tmpfs,
            const std::string& xfs, const std::string& out, bool quick) {
  std::vector<Tool> tools = {copyingTool("kestrom", kestrom), copyingTool("cp", "/bin/cp")};
  // 1 MiB at 0 and at 4 GiB, written in one process: XFS keeps the room it
  // set aside past the first megabyte inside the file once it grows.
  auto xfsWritten = [](const std::string& path) {
    shell("xfs_io -f -c 'pwrite -q 0 1m' -c 'pwrite -q 4g 1m' " + path);
  };
  auto xfsSynced = [&](const std::string& path) {
    xfsWritten(path);
    shell("sync " + path);
  };
  auto fallocated = [](const std::string& path) {
    shell("truncate -s 4G " + path + " && fallocate -o 1M -l 64M " + path +
          " && xfs_io -c 'pwrite -q 0 1m' -c 'pwrite -q 4095m 1m' " + path);
  };
  // 8 MiB fallocated between two blocks, read once, so that the page cache
  // holds its zeros.
  auto fallocatedRead = [](const std::string& path) {
    shell(
        "xfs_io -f -c 'pwrite -q 0 4k' -c 'falloc 4k 8m' -c 'pwrite -q 12m 4k' "
        "-c 'truncate 16m' " +
        path + " && cat " + path + " >/dev/null");
  };
  // Fallocated space before the data, then a tail hole to 4 GiB.
  auto fallocatedFirst = [](const std::string& path) {
    shell("xfs_io -f -c 'falloc 0 8m' -c 'pwrite -q 7m 4k' -c 'truncate 4g' " + path);
  };
  // 8 MiB at 0 and at 1 GiB, not yet written back: the price of writing the
  // source back before its map is read.
  auto sparseJustWritten = [](const std::string& path) {
    shell("xfs_io -f -c 'pwrite -q 0 8m' -c 'pwrite -q 1g 8m' " + path);
  };
  std::vector<FreshCase> cases = {
      {"ext4 with 8 MiB fallocated, read once, onto ext4", fallocatedRead, ext4, ext4},
      {"XFS fallocated before a tail hole, onto tmpfs", fallocatedFirst, xfs, tmpfs},
      {"ext4 sparse, just written, onto ext4", sparseJustWritten, ext4, ext4},
      {"XFS sparse, just written, onto tmpfs", sparseJustWritten, xfs, tmpfs},
      {"XFS just written, preallocated, onto XFS", xfsWritten, xfs, xfs},
      {"XFS just written, preallocated, onto tmpfs", xfsWritten, xfs, tmpfs},
      {"XFS synced, preallocated, onto ext4", xfsSynced, xfs, ext4},
      {"ext4 with 64 MiB fallocated, onto ext4", fallocated, ext4, ext4},
      {"2,048 extents of 4 KiB on XFS", makeManyExtents, xfs, xfs},
      {"2,048 extents of 4 KiB on ext4", makeManyExtents, ext4, ext4},
      {"2,048 extents of 4 KiB on tmpfs", makeManyExtents, tmpfs, tmpfs},
  };
  std::ostringstream table;
  table << "| source | tool | median per run | paired × cp | dst KiB, synced |\n"
           "|---|---|---:|---:|---:|\n";
  std::vector<Verdict> verdicts;
  for (const FreshCase& c : cases) {
    std::fprintf(stderr, "  %s ...\n", c.name.c_str());
    FreshResult r = measureFresh(tools, c, quick ? 1 : 9);
    for (const Tool& tool : tools) {
      char line[256];
      std::snprintf(line, sizeof line, "| %s | %s | %.3f ms | %.2f | %ld |\n", c.name.c_str(),
                    tool.name.c_str(), r.seconds.at(tool.name) * 1e3, r.pairedToCp.at(tool.name),
                    r.allocatedKiB.at(tool.name));
      table << line;
    }
    verdicts.push_back(
        {c.name + ": time against cp(1), paired", r.pairedToCp.at("kestrom"), 1.0, "×"});
    verdicts.push_back({c.name + ": room over cp(1)'s",
                        double(r.allocatedKiB.at("kestrom") - r.allocatedKiB.at("cp")), 4, " KiB"});
  }
  report(table, verdicts, out, quick);
}

// 1 MiB of random bytes, the same in every run: what the sources below hold.
const std::vector<char>& noise() {
  static const std::vector<char> bytes = [] {
    std::vector<char> made(1 << 20);
    std::mt19937 random(13);
    for (char& byte : made) byte = static_cast<char>(random());
    return made;
  }();
  return bytes;
}

// The noise written from at on, length bytes of it, starting afresh every MiB.
void writeNoise(int fd, std::uint64_t at, std::uint64_t length, const std::string& path) {
  for (std::uint64_t done = 0; done < length;) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, noise().size()));
    if (::pwrite(fd, noise().data(), n, static_cast<off_t>(at + done)) != static_cast<ssize_t>(n))
      fail("write " + path);
    done += n;
  }
}

// What a source holds: noise in each stretch, zeros everywhere else.
struct Layout {
  std::uint64_t length = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stretches;  // from, length; in order
};

// count stretches of length bytes spread evenly over size bytes, each at a
// multiple of 64 KiB (a whole cluster on bigalloc).
Layout spread(std::uint64_t size, std::uint64_t count, std::uint64_t length) {
  Layout layout{size, {}};
  for (std::uint64_t i = 0; i < count; ++i)
    layout.stretches.emplace_back(i * (size / count) / 65536 * 65536, length);
  return layout;
}

// A new file of the layout's length, all hole, open for writing.
int openSized(const std::string& path, const Layout& layout) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(layout.length)) != 0) fail("make " + path);
  return fd;
}

// The stretches written from the last back: no write grows the file, so XFS
// leaves none of the room it sets aside past the end inside it.
void writeLayout(const std::string& path, const Layout& layout) {
  int fd = openSized(path, layout);
  for (auto at = layout.stretches.rbegin(); at != layout.stretches.rend(); ++at)
    writeNoise(fd, at->first, at->second, path);
  ::close(fd);
}

// Whether [at, at + n) of fd reads as expected, a MiB at a time.
bool readsAs(int fd, std::uint64_t at, std::uint64_t n, const char* expected, std::size_t step) {
  std::vector<char> buf(step);
  for (std::uint64_t done = 0; done < n;) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, step));
    if (::pread(fd, buf.data(), want, static_cast<off_t>(at + done)) !=
            static_cast<ssize_t>(want) ||
        std::memcmp(buf.data(), expected, want) != 0)
      return false;
    done += want;
  }
  return true;
}

// Whether the copy at dst holds the layout: its length, the noise of every
// stretch, and zeros in whatever else SEEK_DATA shows as data. Only the
// data is read: on a synced destination of tmpfs or ext4 SEEK_DATA is exact.
bool holdsLayout(const std::string& dst, const Layout& layout) {
  int fd = ::open(dst.c_str(), O_RDONLY);
  struct stat st {};
  bool same =
      fd >= 0 && ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == layout.length;
  const std::size_t step = noise().size();
  for (auto [from, n] : layout.stretches) same = same && readsAs(fd, from, n, noise().data(), step);
  const std::vector<char> zeros(step);
  for (off_t at = 0; same;) {
    off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    // The data outside the stretches, which must be zeros.
    auto from = static_cast<std::uint64_t>(data);
    for (auto [start, n] : layout.stretches) {
      if (start + n <= from) continue;
      if (start >= static_cast<std::uint64_t>(hole)) break;
      if (start > from) same = same && readsAs(fd, from, start - from, zeros.data(), step);
      from = start + n;
    }
    if (from < static_cast<std::uint64_t>(hole))
      same = same && readsAs(fd, from, static_cast<std::uint64_t>(hole) - from, zeros.data(), step);
    at = hole;
  }
  if (fd >= 0) ::close(fd);
  return same;
}

void syncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0 || ::fsync(fd) != 0) fail("fsync " + path);
  ::close(fd);
}

// The attribute a browser sets on what it downloads, bytes long.
void setOrigin(const std::string& path, std::size_t bytes) {
  std::string url = "https://example.org/downloads/";
  url.resize(bytes, 'x');
  if (::setxattr(path.c_str(), "user.xdg.origin.url", url.data(), url.size(), 0) != 0)
    fail("setxattr " + path);
}

// An image of size on the work disk, made by mkfs and mounted at dir through
// a loop device that does direct I/O: what the file system writes back goes
// to the disk, as on a disk of its own, not only into the image's page cache.
// The device goes with the last unmount.
void mountImage(const std::string& dir, const std::string& mkfs, const std::string& size) {
  ::mkdir(dir.c_str(), 0755);
  std::string image = dir + ".img";
  shell("truncate -s " + size + " " + image + " && " + mkfs + " " + image + " >/dev/null");
  std::string device = output("losetup --direct-io=on --find --show " + image);
  device.erase(device.find_last_not_of('\n') + 1);
  shell("mount " + device + " " + dir + " && losetup -d " + device);
}

// Sources whose count of blocks holds more than their data for honest
// reasons (attribute blocks, clusters, copy-on-write room), one that has no
// FIEMAP, and data just written into fallocated space or left delayed,
// against cp(1), paired, with what each process read and whether its copy
// held the source. With a second binary (an earlier engine) it runs in the
// same rounds, held to nothing.
void witness(const std::string& kestrom, const std::string& before,
             const std::string& passthroughFs, const std::string& ext4, const std::string& tmpfs,
             const std::string& xfs, const std::string& out, bool quick) {
  std::vector<Tool> tools = {copyingTool("kestrom", kestrom),
                             {"cp", [](auto& s, auto& d) {
                                return std::vector<Command>{{"/bin/cp", "--sparse=auto", s, d}};
                              }}};
  if (!before.empty()) tools.insert(tools.begin(), copyingTool("kestrom before", before));
  const std::uint64_t KiB = 1024, MiB = KiB * 1024;
  const std::uint64_t size = quick ? 32 * MiB : 1024 * MiB;
  std::string bigalloc = out + "/bigalloc", blockMapped = out + "/block-mapped",
              btrfs = out + "/btrfs", backing = ext4 + "/backing", fuse = out + "/passthrough";
  std::string image = quick ? "512M" : "4G";
  mountImage(bigalloc, "mkfs.ext4 -q -F -O bigalloc -C 65536", image);
  mountImage(blockMapped, "mkfs.ext4 -q -F -O ^extent,^64bit,^flex_bg", image);
  mountImage(btrfs, "mkfs.btrfs -q -f", image);
  for (const std::string& dir : {backing, fuse}) ::mkdir(dir.c_str(), 0755);
  shell(passthroughFs + " " + backing + " " + fuse);

  const Layout tenExtents = spread(size, 10, size / 1024);
  // 256 blocks of 4 KiB, 4 MiB apart: each a cluster of its own on bigalloc,
  // and each past the reach of a block-mapped file's first indirect block.
  const Layout scattered = spread(size, 256, 4 * KiB);
  const Layout tenInTwice = spread(2 * size, 10, size / 1024);
  const Layout firstHalf{2 * size, {{0, size}}};
  auto withOrigin = [&](std::size_t bytes) {
    return [&, bytes](const std::string& path) {
      writeLayout(path, tenExtents);
      setOrigin(path, bytes);
      syncFile(path);
    };
  };
  auto justScattered = [&](const std::string& path) { writeLayout(path, scattered); };
  auto scatteredSynced = [&](const std::string& path) {
    writeLayout(path, scattered);
    syncFile(path);
  };
  // A clone of ten extents, the first 64 KiB of two of them written again
  // with the same bytes: XFS sets room aside for the copies it writes beyond
  // what was rewritten.
  auto rewrittenClone = [&](const std::string& path) {
    std::string origin = xfs + "/clone-origin";
    ::unlink(origin.c_str());
    writeLayout(origin, tenExtents);
    syncFile(origin);
    int from = ::open(origin.c_str(), O_RDONLY);
    int to = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (from < 0 || to < 0 || ::ioctl(to, FICLONE, from) != 0) fail("clone " + origin);
    for (std::size_t i : {0, 5}) {
      auto [at, length] = tenExtents.stretches[i];
      writeNoise(to, at, std::min(length, 64 * KiB), path);
    }
    ::close(from);
    ::close(to);
  };
  auto rewrittenCloneSynced = [&](const std::string& path) {
    rewrittenClone(path);
    syncFile(path);
  };
  // Made on the disk beneath, copied through the passthrough.
  auto beneath = [&](const std::string&) {
    std::string path = backing + "/fresh-src";
    writeLayout(path, tenInTwice);
    syncFile(path);
  };
  auto intoFallocated = [&](const std::string& path) {
    int fd = openSized(path, firstHalf);
    if (::fallocate(fd, 0, 0, static_cast<off_t>(size)) != 0) fail("fallocate " + path);
    writeNoise(fd, 0, size, path);
    ::close(fd);
  };

  std::string in = " in " + sizeName(size);
  std::string big = sizeName(size) + " just written into fallocated space, onto tmpfs";
  struct Row {
    FreshCase fresh;
    const Layout& layout;
    bool heldToCp;  // false: cp(1) loses data there, and a write-back is kestrom's price
  };
  std::vector<Row> rows = {
      {{"ext4, 10 extents" + in + ", a 300-byte attribute, synced, onto ext4", withOrigin(300),
        ext4, ext4},
       tenExtents,
       true},
      {{"XFS, 10 extents" + in + ", a 16,000-byte attribute, synced, onto ext4", withOrigin(16000),
        xfs, ext4},
       tenExtents,
       true},
      {{"ext4 bigalloc, 256 blocks" + in + ", just written, onto ext4", justScattered, bigalloc,
        ext4},
       scattered,
       true},
      {{"ext4 bigalloc, 256 blocks" + in + ", synced, onto ext4", scatteredSynced, bigalloc, ext4},
       scattered,
       true},
      {{"XFS clone of 10 extents" + in + ", 128 KiB rewritten, onto tmpfs", rewrittenClone, xfs,
        tmpfs},
       tenExtents,
       true},
      {{"XFS clone of 10 extents" + in + ", 128 KiB rewritten and synced, onto tmpfs",
        rewrittenCloneSynced, xfs, tmpfs},
       tenExtents,
       true},
      {{"FUSE passthrough of ext4, 10 extents in " + sizeName(2 * size) + ", onto tmpfs", beneath,
        fuse, tmpfs},
       tenInTwice,
       true},
      {{"ext4, " + big, intoFallocated, ext4, tmpfs}, firstHalf, true},
      {{"btrfs, " + big, intoFallocated, btrfs, tmpfs}, firstHalf, true},
      {{"block-mapped ext4, 256 blocks" + in + ", just written, onto tmpfs", justScattered,
        blockMapped, tmpfs},
       scattered,
       false},
  };
  std::ostringstream table;
  table << "| source | tool | median per run | paired × cp | dst KiB, synced | src KiB | MiB read "
           "| copies wrong |\n|---|---|---:|---:|---:|---:|---:|---:|\n";
  std::vector<Verdict> verdicts;
  for (const Row& row : rows) {
    const FreshCase& c = row.fresh;
    std::fprintf(stderr, "  %s ...\n", c.name.c_str());
    const Layout& layout = row.layout;
    FreshResult r = measureFresh(tools, c, quick ? 1 : 9,
                                 [&](const std::string& dst) { return holdsLayout(dst, layout); });
    for (const Tool& tool : tools) {
      char line[320];
      std::snprintf(line, sizeof line, "| %s | %s | %.3f ms | %.2f | %ld | %ld | %.1f | %d |\n",
                    c.name.c_str(), tool.name.c_str(), r.seconds.at(tool.name) * 1e3,
                    r.pairedToCp.at(tool.name), r.allocatedKiB.at(tool.name), r.sourceKiB,
                    static_cast<double>(r.bytesRead.at(tool.name)) / MiB,
                    r.wrongCopies.at(tool.name));
      table << line;
    }
    verdicts.push_back(
        {c.name + ": copies that are not the source", double(r.wrongCopies.at("kestrom")), 0, ""});
    if (!row.heldToCp) continue;
    verdicts.push_back(
        {c.name + ": time against cp(1), paired", r.pairedToCp.at("kestrom"), 1.0, "×"});
    verdicts.push_back({c.name + ": room over cp(1)'s",
                        double(r.allocatedKiB.at("kestrom") - r.allocatedKiB.at("cp")), 4, " KiB"});
    verdicts.push_back(
        {c.name + ": bytes read against cp(1)'s",
         static_cast<double>(r.bytesRead.at("kestrom")) / static_cast<double>(r.bytesRead.at("cp")),
         1.0, "×"});
  }
  ::unlink((xfs + "/clone-origin").c_str());
  report(table, verdicts, out, quick);
  for (const std::string& dir : {fuse, btrfs, blockMapped, bigalloc})
    ::umount2(dir.c_str(), MNT_DETACH);
}

// The 4 KiB row's tools: kestrom, its plain build from PATHS[0], and the
// floor built four ways: glibc hardened (PATHS[1]), glibc plain, musl
// hardened (PATHS[2]) and with no C library (PATHS[3]).
std::vector<Tool> floorTools(const std::string& kestrom, const std::string& floorPlain,
                             char* paths[]) {
  return {copyingTool("kestrom", kestrom),         copyingTool("kestrom plain", paths[0]),
          copyingTool("floor hardened", paths[1]), copyingTool("floor plain", floorPlain),
          copyingTool("floor musl", paths[2]),     copyingTool("floor no libc", paths[3])};
}

// Per-run times of each tool copying SRC onto a missing DST, one figure a
// round of runs in a row, the order of the tools rotating round by round.
std::map<std::string, std::vector<double>> timeOntoMissing(const std::vector<Tool>& tools,
                                                           const std::string& src,
                                                           const std::string& dst, int rounds,
                                                           int runsInARow) {
  std::map<std::string, std::vector<double>> times;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < tools.size(); ++i) {
      const Tool& tool = tools[(i + static_cast<std::size_t>(round)) % tools.size()];
      double total = 0;
      for (int run = 0; run < runsInARow; ++run) {
        ::unlink(dst.c_str());
        total += runTool(tool, src, dst).wall;
      }
      times[tool.name].push_back(total / runsInARow);
    }
  }
  return times;
}

// The fewest page faults, minor and major, over many runs: the binary's own
// count; more are the machine's.
long fewestFaults(const Tool& tool, const std::string& src, const std::string& dst, int runs) {
  long fewest = 1L << 30;
  for (int run = 0; run < runs; ++run) {
    ::unlink(dst.c_str());
    fewest = std::min(fewest, spawn(tool.commands(src, dst)[0]).pageFaults);
  }
  return fewest;
}

long sizeOf(const Tool& tool) {
  struct stat st {};
  ::stat(tool.commands("", "")[0][0].c_str(), &st);
  return static_cast<long>(st.st_size);
}

// The 4 KiB copy onto a missing file on ext4: kestrom hardened against its
// plain build and against the floors (bench/floor.c with glibc hardened and
// plain and with musl, bench/floor-nolibc.c with no C library), paired, with
// each one's page faults, user-space instructions and size. A quick run
// makes a few runs of each and gives no verdicts.
void hardening(const std::vector<Tool>& tools, const std::string& ext4, const std::string& out,
               bool quick) {
  std::string src = ext4 + "/src-4096", dst = ext4 + "/dst-hardening";
  makeFile(src, 4096);
  const int rounds = quick ? 1 : 9;
  auto times = timeOntoMissing(tools, src, dst, rounds, quick ? 10 : 1000);
  std::map<std::string, long> faults, instructions;
  for (const Tool& tool : tools) {
    faults[tool.name] = fewestFaults(tool, src, dst, quick ? 10 : 300);
    instructions[tool.name] = countInstructions(tool, src, dst, out);
  }
  ::unlink(dst.c_str());
  auto paired = [&](const std::string& a, const std::string& b) {
    std::vector<double> ratios;
    for (int i = 0; i < rounds; ++i) ratios.push_back(times[a][i] / times[b][i]);
    return median(ratios);
  };
  std::ostringstream table;
  table << "| 4 KiB on ext4, missing | median per run | paired × floor hardened | paired × kestrom "
           "plain | page faults | instructions | bytes |\n|---|---:|---:|---:|---:|---:|---:|\n";
  for (const Tool& tool : tools) {
    char line[256];
    std::snprintf(line, sizeof line, "| %s | %.3f ms | %.3f | %.3f | %ld | %ld | %ld |\n",
                  tool.name.c_str(), median(times[tool.name]) * 1e3,
                  paired(tool.name, "floor hardened"), paired(tool.name, "kestrom plain"),
                  faults[tool.name], instructions[tool.name], sizeOf(tool));
    table << line;
  }
  std::vector<Verdict> verdicts = {
      {"4 KiB: hardened against plain, per run (median of paired ratios)",
       paired("kestrom", "kestrom plain"), 1.05, "×"},
      {"4 KiB: against the hardened glibc floor, per run (median of paired ratios)",
       paired("kestrom", "floor hardened"), 0.75, "×"},
      {"4 KiB: page faults, minor and major", double(faults["kestrom"]), 10, ""},
      {"4 KiB: user-space instructions", double(instructions["kestrom"]), 5000, ""},
      {"the binary's size, under 256 KiB", double(sizeOf(tools[0])), 262143, " bytes"},
  };
  report(table, verdicts, out, quick);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: harness OUT_DIR KESTROM NOOP FLOOR PEAK [--quick]\n");
    return 2;
  }
  std::string out = argv[1];
  std::string kestrom = argv[2];
  std::string noop = argv[3];
  std::string floorTool = argv[4];
  std::string peak = argv[5];
  bool quick = argc > 6 && std::string(argv[6]) == "--quick";
  // Only the rows that the hole walk and sendfile change, and the 4 KiB case.
  bool only = argc > 6 && std::string(argv[6]) == "--holes-and-across";
  // Only the row onto a FUSE file system whose writes are slow, and the 4 KiB case.
  bool onlyFuse = argc > 6 && std::string(argv[6]) == "--fuse";
  // Only the preallocated and many-extent rows, against cp(1).
  bool onlyGuards = argc > 6 && std::string(argv[6]) == "--guards";
  // Only the sources whose count of blocks is more than their data, and
  // those without FIEMAP or with data in fallocated space, against cp(1),
  // and against an earlier binary where one follows the passthrough's.
  bool onlyWitness = argc > 7 && std::string(argv[6]) == "--witness";
  // The passthrough file system the witness rows read through: after
  // --witness, and after --quick, which runs those rows too, at tiny sizes.
  std::string passthroughFs = (quick || onlyWitness) && argc > 7 ? argv[7] : "";

  std::vector<Tool> tools = {
      copyingTool("kestrom", kestrom),
      {"install",
       [](auto& s, auto& d) {
         return std::vector<Command>{{"/usr/bin/install", "-m", "0755", s, d}};
       }},
      {"cp+chmod",
       [](auto& s, auto& d) {
         return std::vector<Command>{{"/bin/cp", s, d}, {"/bin/chmod", "0755", d}};
       }},
      {"no-op", [&](auto&, auto&) { return std::vector<Command>{{noop}}; }},
      copyingTool("floor", floorTool),
  };

  // The places: the work disk, tmpfs, XFS with reflink, and the loop forced
  // by a destination on another file system type.
  std::string ext4 = out + "/ext4";
  std::string tmpfs = out + "/tmpfs";
  std::string xfs = out + "/xfs";
  std::string fuse = out + "/fuse";
  for (const std::string& dir : {ext4, tmpfs, xfs, fuse}) ::mkdir(dir.c_str(), 0755);
  shell("mount -t tmpfs -o size=" + std::string(quick ? "64m" : "8g") + " bench " + tmpfs);
  shell("truncate -s " + std::string(quick ? "512M" : "6G") + " " + out +
        "/xfs.img && mkfs.xfs -q -f -m reflink=1 " + out + "/xfs.img && mount -o loop " + out +
        "/xfs.img " + xfs);
  // A FUSE file system whose every write request takes 20 ms, as a round
  // trip to a distant server does (sshfs): the time is the number of
  // requests, which is what the size of each write decides.
  char here[4096];
  if (::getcwd(here, sizeof here) == nullptr) fail("getcwd");
  shell("/usr/bin/python3 " + std::string(here) + "/tests/memory_fs.py slow-writes " + fuse +
        " 0.02");
  // Across file system types copy_file_range declines: sendfile carries the
  // data, or the read/write loop where sendfile declines too.
  // The 4 KiB row against the floors: the plain binary and the floors
  // follow the mode.
  if (argc >= 11 && std::string(argv[6]) == "--hardening") {
    hardening(floorTools(kestrom, floorTool, argv + 7), out + "/ext4", out, false);
    ::umount2(fuse.c_str(), MNT_DETACH);
    ::umount2(xfs.c_str(), MNT_DETACH);
    ::umount2(tmpfs.c_str(), MNT_DETACH);
    return 0;
  }
  if (onlyGuards || onlyWitness) {
    if (onlyGuards) guards(kestrom, ext4, tmpfs, xfs, out, false);
    if (onlyWitness)
      witness(kestrom, argc > 8 ? argv[8] : "", passthroughFs, ext4, tmpfs, xfs, out, false);
    ::umount2(fuse.c_str(), MNT_DETACH);
    ::umount2(xfs.c_str(), MNT_DETACH);
    ::umount2(tmpfs.c_str(), MNT_DETACH);
    return 0;
  }
  Place onExt4{"ext4", ext4, ext4}, onTmpfs{"tmpfs", tmpfs, tmpfs}, onXfs{"xfs", xfs, xfs},
      loop{"ext4→tmpfs", ext4, tmpfs}, back{"tmpfs→ext4", tmpfs, ext4},
      ontoFuse{"ext4→FUSE", ext4, fuse};

  const std::size_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;
  std::vector<std::pair<Case, int>> cases;  // with the runs in a row
  auto add = [&](Place place, std::vector<std::size_t> sizes) {
    for (std::size_t size : sizes)
      for (bool existing : {false, true})
        cases.push_back({{place, size, existing}, size == 4 * KiB ? (quick ? 10 : 1000) : 1});
  };
  // Sources with holes: 1 MiB of data in a file of the given size.
  auto addSparse = [&](Place place, std::size_t size) {
    for (bool existing : {false, true}) cases.push_back({{place, size, existing, true}, 1});
  };
  std::size_t sparseSize = quick ? 16 * MiB : GiB;
  std::size_t fuseSize = quick ? MiB : 4 * MiB;
  if (onlyFuse) {
    add(onExt4, {4 * KiB});
  } else if (quick) {
    for (Place place : {onExt4, onTmpfs, onXfs, loop, back}) add(place, {4 * KiB, 1 * MiB});
  } else if (only) {
    add(onExt4, {4 * KiB});
    add(loop, {GiB});
    add(back, {GiB});
  } else {
    add(onExt4, {4 * KiB, 1 * MiB, 64 * MiB, 1 * GiB});
    add(onTmpfs, {4 * KiB, 1 * MiB, 64 * MiB, 1 * GiB});
    add(onXfs, {4 * KiB, 1 * MiB, 64 * MiB, 512 * MiB});
    add(loop, {4 * KiB, 1 * MiB, 64 * MiB, 1 * GiB});
    add(back, {64 * MiB, 1 * GiB});
  }
  if (!onlyFuse) {
    addSparse(onExt4, sparseSize);
    addSparse(onTmpfs, sparseSize);
  }
  add(ontoFuse, {fuseSize});
  // Large copies on this machine now and then take several times as long as
  // usual (the journal commits, memory is reclaimed): nine rounds keep such
  // runs off the median.
  auto roundsFor = [&](const Case& c) {
    return quick ? 1 : c.size >= 64 * MiB && !c.sparse ? 9 : 5;
  };

  std::vector<Result> results;
  for (auto& [c, runsInARow] : cases) {
    std::fprintf(stderr, "  %s %s%s onto %s destination ...\n", c.place.name.c_str(),
                 sizeName(c.size).c_str(), c.sparse ? " sparse" : "",
                 c.existing ? "an existing" : "a missing");
    results.push_back(measure(tools, c, roundsFor(c), runsInARow, peak));
  }

  // The 4 KiB case's syscalls and instructions, on the work disk.
  std::string src4k = ext4 + "/src-4096", dst4k = ext4 + "/dst-counted";
  std::map<std::string, long> syscalls, instructions;
  for (const Tool& tool : tools) {
    syscalls[tool.name] = countSyscalls(tool, src4k, dst4k, out);
    instructions[tool.name] = countInstructions(tool, src4k, dst4k, out);
  }
  ::unlink(dst4k.c_str());

  // The table, and the data for the plot.
  std::ostringstream table;
  table << "| place | size | destination | tool | median per run | × install | × floor | "
           "paired × install | paired × cp | MB/s | CPU per run | peak RSS KiB | dst KiB |\n"
           "|---|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  std::ofstream data(out + "/results.tsv");
  data << "place\tsize\texisting\ttool\tseconds\tmaxrss_kib\n";
  for (const Result& r : results) {
    for (const Tool& tool : tools) {
      double seconds = r.seconds.at(tool.name);
      char line[512];
      bool copies = tool.name != "no-op";
      // From 64 MiB up the machine swings more than the tools differ: the
      // median of per-round ratios is the figure to compare.
      auto paired = [&](const char* other) {
        char text[32] = "";
        if (r.c.size >= 64 * MiB)
          std::snprintf(text, sizeof text, "%.2f", r.pairedRatio.at(tool.name).at(other));
        return std::string(text);
      };
      std::string allocated =
          r.allocatedKiB.count(tool.name) ? std::to_string(r.allocatedKiB.at(tool.name)) : "";
      std::snprintf(line, sizeof line,
                    "| %s | %s%s | %s | %s | %.3f ms | %.2f | %.2f | %s | %s | %s | %.3f ms | %ld "
                    "| %s |\n",
                    r.c.place.name.c_str(), sizeName(r.c.size).c_str(), r.c.sparse ? " sparse" : "",
                    r.c.existing ? "existing" : "missing", tool.name.c_str(), seconds * 1e3,
                    seconds / r.seconds.at("install"), seconds / r.seconds.at("floor"),
                    paired("install").c_str(), paired("cp+chmod").c_str(),
                    copies && r.c.size >= MiB
                        ? std::to_string(static_cast<long>(r.c.size / seconds / 1e6)).c_str()
                        : "",
                    r.cpu.at(tool.name) * 1e3, r.maxrssKiB.at(tool.name), allocated.c_str());
      table << line;
      data << r.c.place.name << (r.c.sparse ? "-sparse" : "") << '\t' << r.c.size << '\t'
           << r.c.existing << '\t' << tool.name << '\t' << seconds << '\t'
           << r.maxrssKiB.at(tool.name) << '\n';
    }
  }
  table << "\n| 4 KiB on ext4 | syscalls | instructions |\n|---|---:|---:|\n";
  for (const Tool& tool : tools)
    table << "| " << tool.name << " | " << syscalls[tool.name] << " | " << instructions[tool.name]
          << " |\n";

  // The targets.
  auto find = [&](const std::string& place, std::size_t size, bool existing,
                  bool sparse = false) -> const Result& {
    for (const Result& r : results)
      if (r.c.place.name == place && r.c.size == size && r.c.existing == existing &&
          r.c.sparse == sparse)
        return r;
    std::fprintf(stderr, "harness: no case %s %zu\n", place.c_str(), size);
    std::exit(1);
  };
  std::vector<Verdict> verdicts;
  const Result& small = find("ext4", 4 * KiB, false);
  auto ratio = [](const Result& r, const char* a, const char* b) {
    return r.seconds.at(a) / r.seconds.at(b);
  };
  verdicts.push_back(
      {"4 KiB: time against the static no-op", ratio(small, "kestrom", "no-op"), 1.05, "×"});
  verdicts.push_back({"4 KiB: time against the floor, per run (median of paired ratios)",
                      small.pairedRatio.at("kestrom").at("floor"), 1.03, "×"});
  verdicts.push_back(
      {"4 KiB: time against install(1)", ratio(small, "kestrom", "install"), 0.7, "×"});
  // 28 by strace -c, which leaves exit_group out: the new file's status and
  // the check of the /proc path the mode goes through, less the status by
  // path that creating first spares.
  verdicts.push_back(
      {"4 KiB: syscalls, execve to exit_group", double(syscalls["kestrom"]), 29, ""});
  verdicts.push_back({"4 KiB: instructions", double(instructions["kestrom"]), 50000, ""});
  verdicts.push_back({sizeName(fuseSize) + " onto FUSE, 20 ms a write: against cp(1), paired",
                      find("ext4→FUSE", fuseSize, false).pairedRatio.at("kestrom").at("cp+chmod"),
                      1.0, "×"});
  if (onlyFuse) {
    report(table, verdicts, out, quick);
    ::umount2(fuse.c_str(), MNT_DETACH);
    return 0;
  }
  // Holes: the destination takes no more room than the source, and the time
  // goes with the data, not the length.
  for (const char* place : {"ext4", "tmpfs"}) {
    for (bool existing : {false, true}) {
      const Result& r = find(place, sparseSize, existing, true);
      std::string name = sizeName(sparseSize) + " sparse on " + place +
                         (existing ? ", onto a full file" : ", missing");
      std::string srcPath = std::string(place == std::string("ext4") ? ext4 : tmpfs) + "/sparse-" +
                            std::to_string(sparseSize);
      verdicts.push_back({name + ": destination's allocation over the source's",
                          double(r.allocatedKiB.at("kestrom") - allocatedKiB(srcPath)), 64,
                          " KiB"});
      verdicts.push_back({name + ": time against cp(1), paired",
                          r.pairedRatio.at("kestrom").at("cp+chmod"), existing ? 1.0 : 0.5, "×"});
      if (!existing)
        verdicts.push_back({name + ": time against the 4 KiB copy",
                            r.seconds.at("kestrom") / small.seconds.at("kestrom"), 20, "×"});
    }
  }
  // Across file system types: the data stays in the kernel. The syscall count
  // is the verdict; the time against install(1) is reported beside it.
  std::size_t across = quick ? MiB : GiB;
  for (const Place& place : {loop, back}) {
    std::string srcPath = place.srcDir + "/src-" + std::to_string(across);
    std::string dstPath = place.dstDir + "/dst-counted";
    verdicts.push_back({sizeName(across) + " " + place.name + ": syscalls in all",
                        double(countSyscalls(tools[0], srcPath, dstPath, out)), 64, ""});
    ::unlink(dstPath.c_str());
    verdicts.push_back({sizeName(across) + " " + place.name + ": against install(1), paired",
                        find(place.name, across, false).pairedRatio.at("kestrom").at("install"),
                        0.95, "×"});
  }
  if (only) {
    report(table, verdicts, out, quick);
    ::umount2(fuse.c_str(), MNT_DETACH);
    return 0;
  }
  std::size_t large = quick ? MiB : GiB;
  const Result& fresh = find("ext4", large, false);
  const Result& over = find("ext4", large, true);
  std::string big = sizeName(large) + " on ext4";
  verdicts.push_back(
      {big + ": time against the floor", ratio(fresh, "kestrom", "floor"), 1.03, "×"});
  verdicts.push_back(
      {big + ", missing: against install(1)", ratio(fresh, "kestrom", "install"), 1.02, "×"});
  verdicts.push_back(
      {big + ", missing: against cp(1)", ratio(fresh, "kestrom", "cp+chmod"), 1.02, "×"});
  verdicts.push_back(
      {big + ", existing: against install(1)", ratio(over, "kestrom", "install"), 0.9999, "×"});
  verdicts.push_back(
      {big + ", existing: against cp(1)", ratio(over, "kestrom", "cp+chmod"), 0.9999, "×"});
  std::size_t reflinked = quick ? MiB : 512 * MiB;
  verdicts.push_back({sizeName(reflinked) + " on XFS: time against 4 KiB there",
                      find("xfs", reflinked, false).seconds.at("kestrom") /
                          find("xfs", 4 * KiB, false).seconds.at("kestrom"),
                      3, "×"});
  double worst = 0;
  for (const Result& r : results)
    worst = std::max(worst, double(r.maxrssKiB.at("kestrom") - r.maxrssKiB.at("no-op")));
  verdicts.push_back({"peak memory above the no-op, worst case", worst, 2048, " KiB"});
  struct stat st {};
  ::stat(kestrom.c_str(), &st);
  verdicts.push_back({"the binary's size", double(st.st_size), 1 << 20, " bytes"});

  report(table, verdicts, out, quick);
  if (quick && !passthroughFs.empty()) {
    std::fputs("\n", stdout);
    witness(kestrom, "", passthroughFs, ext4, tmpfs, xfs, out, true);
  }
  // A quick run's 4 KiB row against the floors: after the passthrough, the
  // plain binary and the floors.
  if (quick && argc >= 12) {
    std::fputs("\n", stdout);
    hardening(floorTools(kestrom, floorTool, argv + 8), ext4, out, true);
  }
  ::umount2(fuse.c_str(), MNT_DETACH);
  ::umount2(xfs.c_str(), MNT_DETACH);
  ::umount2(tmpfs.c_str(), MNT_DETACH);
  return 0;
}
