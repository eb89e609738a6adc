// Every system call of a run failed in turn, and the run killed at each: for
// a few layouts of source and destination, a traced run lists the calls the
// tool makes after the C library's start-up; then each call is made to fail
// alone, by its occurrence, with every errno a file system or the kernel can
// really give it, and the run is killed at each call once. After every run
// the invariants hold: the source is unchanged; status 0 means the exact
// bytes, mode 0755 and "done."; status 2 means a report that names the file
// the failed call was about and the errno's own text; the fast ways, the
// signal and timer calls, the mode changes and the progress text never end a
// run; a failed run leaves nothing executable that it has touched; and
// whatever a killed run leaves is executable only if it holds the source's
// bytes or is untouched, and set-id only if untouched (its old bytes and
// mode).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "support.h"

namespace kestrom::test {
namespace {

#if !KESTROM_EMULATED
constexpr std::size_t KiB = 1024;

enum class Layout {
  small,       // 4 KiB onto a missing file
  setId,       // 300 KB onto a longer set-uid file
  across,      // 300 KB onto a missing file on tmpfs: sendfile
  sparseOver,  // a source with holes onto a longer file full of bytes
  proc,        // /proc/version, whose length says 0
  watched,     // 700 KiB, its copy_file_range held 1.1 s, so that the watch asks
};

struct Scenario {
  const char* name;
  Layout layout;
};

void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }

// The errnos that each call can really meet, by its manual page.
const std::map<std::string, std::vector<const char*>>& errnosOf() {
  static const std::map<std::string, std::vector<const char*>> table = {
      {"openat",
       {"EACCES", "ENOENT", "EIO", "ENOSPC", "EDQUOT", "EROFS", "EMFILE", "ENOMEM", "ETXTBSY"}},
      {"newfstatat", {"EACCES", "EIO", "ENOMEM", "EOVERFLOW"}},
      // The status calls as musl makes them.
      {"stat", {"EACCES", "EIO", "ENOMEM", "EOVERFLOW"}},
      {"fstat", {"EIO", "ENOMEM", "EOVERFLOW"}},
      {"read", {"EIO", "EINTR", "EISDIR"}},
      {"write", {"EIO", "ENOSPC", "EDQUOT", "EFBIG", "EINTR"}},
      {"writev", {"EIO", "ENOSPC", "EDQUOT", "EFBIG", "EINTR", "EPIPE"}},
      {"copy_file_range",
       {"EIO", "ENOSPC", "EDQUOT", "EFBIG", "EXDEV", "EINVAL", "EOPNOTSUPP", "EINTR"}},
      {"sendfile", {"EIO", "ENOSPC", "EINVAL", "EAGAIN", "EINTR"}},
      {"lseek", {"EINVAL", "ENXIO", "EIO", "ESPIPE", "EOVERFLOW"}},
      {"fallocate", {"EOPNOTSUPP", "ENOSPC", "EIO", "EPERM", "EINTR"}},
      {"ftruncate", {"EIO", "EPERM", "EFBIG", "EINTR"}},
      {"fchmod", {"EPERM", "EIO", "EROFS"}},
      {"chmod", {"EPERM", "EIO", "EROFS", "ENOMEM"}},
      {"close", {"EIO", "EDQUOT", "ENOSPC", "EINTR"}},
      {"dup", {"EMFILE"}},
      {"fstatfs", {"EIO", "ENOSYS"}},
      {"ioctl", {"ENOTTY", "EOPNOTSUPP", "EINVAL", "EIO"}},
      {"sync_file_range", {"EIO", "ENOSPC", "EINVAL", "ESPIPE", "ENOSYS", "EINTR"}},
      {"rt_sigaction", {"EINVAL"}},
      {"rt_sigprocmask", {"EINVAL"}},
      {"timer_create", {"EAGAIN", "EINVAL", "ENOMEM"}},
      {"timer_settime", {"EINVAL"}},
      {"timer_delete", {"EINVAL"}},
  };
  return table;
}

int errnoNamed(const std::string& name) {
  static const std::map<std::string, int> codes = {
      {"EACCES", EACCES},   {"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT},
      {"ENOENT", ENOENT},   {"EROFS", EROFS},   {"EMFILE", EMFILE}, {"ENOMEM", ENOMEM},
      {"ETXTBSY", ETXTBSY}, {"EINTR", EINTR},   {"EISDIR", EISDIR}, {"EFBIG", EFBIG},
      {"EPIPE", EPIPE},     {"EXDEV", EXDEV},   {"EINVAL", EINVAL}, {"EOPNOTSUPP", EOPNOTSUPP},
      {"EAGAIN", EAGAIN},   {"ENXIO", ENXIO},   {"ESPIPE", ESPIPE}, {"EOVERFLOW", EOVERFLOW},
      {"EPERM", EPERM},     {"ENOSYS", ENOSYS},
  };
  return codes.at(name);
}

// The tool's own text for an errno: the C library's, first letter lowered.
std::string reasonOf(int code) {
  std::string text = ::strerrordesc_np(code);
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Every errno of a call's list is one run in the release tier; under the
// sanitizers, one in two (see EveryCallFailedAndKilledInTurn).
constexpr std::size_t errnoStride = KESTROM_SANITIZED ? 2 : 1;

// One call of the traced run: its name, which of that name it is (strace's
// when=), and its line.
struct Call {
  std::string name;
  int occurrence;
  std::string line;
};

class MatrixTest : public ::testing::TestWithParam<Scenario> {
 protected:
  TempDir dir;
  Mount shm = Mount::tmpfs("size=16m");
  std::string src = dir / "src";
  std::string dst = dir / "dst";
  std::string payload;
  std::string before;  // the destination's old bytes; empty: missing
  mode_t beforeMode = 0;
  std::vector<std::string> hold;  // strace's options that hold a call

  void SetUp() override {
    Layout layout = GetParam().layout;
    payload = randomBytes(layout == Layout::small ? 4 * KiB : std::size_t{300} * 1000, 51);
    if (layout == Layout::watched) {
      payload = randomBytes(700 * KiB, 52);
      hold = {"-e", "inject=copy_file_range:delay_exit=1100000"};
    }
    if (layout == Layout::across) dst = shm / "dst";
    if (layout == Layout::proc) {
      src = "/proc/version";
      payload = readFile(src);
    } else if (layout == Layout::sparseOver) {
      payload = std::string(700 * KiB, '\0');
      std::string data = randomBytes(700 * KiB, 53);
      for (auto [from, to] : {std::pair{0, 64}, std::pair{256, 320}, std::pair{448, 576}})
        payload.replace(
            static_cast<std::size_t>(from) * KiB, static_cast<std::size_t>(to - from) * KiB, data,
            static_cast<std::size_t>(from) * KiB, static_cast<std::size_t>(to - from) * KiB);
    }
    if (layout == Layout::setId) {
      before = randomBytes(900 * KiB, 54);
      beforeMode = 04755;
    } else if (layout == Layout::sparseOver) {
      before = randomBytes(900 * KiB, 55);
      beforeMode = 0600;
    }
  }

  // The files as every run finds them.
  void prepare() {
    if (src != "/proc/version" && (!exists(src) || readFile(src) != payload)) writeSource();
    std::error_code ignored;
    std::filesystem::remove(dst, ignored);
    if (!before.empty()) {
      writeFile(dst, before, 0600);
      ASSERT_EQ(0, ::chmod(dst.c_str(), beforeMode));
    }
  }

  // A sparse source is written extent by extent, so that its zeros are holes.
  void writeSource() {
    std::error_code ignored;
    std::filesystem::remove(src, ignored);
    int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    for (std::size_t at = 0; at < payload.size(); at += 4 * KiB) {
      std::size_t size = std::min(4 * KiB, payload.size() - at);
      if (GetParam().layout == Layout::sparseOver &&
          payload.compare(at, size, std::string(size, '\0')) == 0)
        continue;
      ASSERT_EQ(static_cast<ssize_t>(size), ::pwrite(fd, payload.data() + at, size, at));
    }
    ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(payload.size())));
    ::close(fd);
  }

  Outcome run(const std::vector<std::string>& strace) {
    RunOptions options{.wrapper = {"timeout", "30", "strace", "-f", "-qq"}};
    options.wrapper.insert(options.wrapper.end(), strace.begin(), strace.end());
    // One injection a call: the held call itself is failed without the hold.
    bool intoHeld = std::any_of(strace.begin(), strace.end(), [](const std::string& arg) {
      return arg.rfind("inject=copy_file_range:", 0) == 0;
    });
    if (!intoHeld) options.wrapper.insert(options.wrapper.end(), hold.begin(), hold.end());
    return runKestrom({src, dst}, options);
  }

  // The calls of an untouched run, from the tool's first (blocking the write
  // signals) to its "done.", each with its occurrence among its name's.
  std::vector<Call> baseline() {
    prepare();
    std::string log = dir / "baseline.log";
    Outcome first = run({"-o", log});
    EXPECT_EQ(0, first.status) << first.err;
    std::vector<Call> calls;
    std::map<std::string, int> seen;
    bool ours = false;
    std::istringstream lines(readFile(log));
    for (std::string line; std::getline(lines, line);) {
      line.erase(0, line.find_first_not_of("0123456789 "));
      std::size_t paren = line.find('(');
      if (paren == std::string::npos || line.compare(0, 3, "---") == 0 ||
          line.compare(0, 3, "+++") == 0 || line.find("resumed>") != std::string::npos)
        continue;
      std::string name = line.substr(0, paren);
      int occurrence = ++seen[name];
      if (line.rfind("rt_sigprocmask(SIG_BLOCK, [PIPE XFSZ], ", 0) == 0) ours = true;
      if (!ours || name == "exit_group") continue;
      calls.push_back({name, occurrence, line});
      if (name == "writev" && line.find(R"("done.\n")") != std::string::npos) break;
    }
    return calls;
  }

  // The tool's file a call is about: by its path, or by its descriptor (the
  // source is 3, the destination 4, and the handle the mode goes through 5),
  // also as /proc/self/fd/N.
  [[nodiscard]] std::string aboutOf(const Call& call) const {
    const std::string& line = call.line;
    std::size_t args = call.name.size() + 1;
    if (line.compare(args, 10, "AT_FDCWD, ") == 0) args += 10;
    const char* proc = "\"/proc/self/fd/";
    if (line.compare(args, std::strlen(proc), proc) == 0) {
      args += std::strlen(proc);
    } else if (line[args] == '"') {
      std::size_t from = args + 1;
      return line.substr(from, line.find('"', from) - from);
    }
    long fd = std::strtol(line.c_str() + args, nullptr, 10);
    return fd == 3 ? src : fd == 4 || fd == 5 ? dst : fd == 1 ? "stdout" : "";
  }

  // The handle on the destination that its mode is set through: taking it,
  // asking what its /proc path reaches, or closing it, has nothing to
  // report.
  [[nodiscard]] static bool aboutTheHandle(const Call& call) {
    return call.line.find("\"/proc/self/fd/4\", O_RDONLY|O_CLOEXEC|O_PATH") != std::string::npos ||
           call.line.rfind("newfstatat(AT_FDCWD, \"/proc/self/fd/5\", ", 0) == 0 ||
           call.line.rfind("stat(\"/proc/self/fd/5\", ", 0) == 0 ||
           call.line.rfind("close(5)", 0) == 0;
  }

  // The destination as it was before the run, bytes and mode.
  [[nodiscard]] bool untouched() const {
    return !before.empty() && readFile(dst) == before &&
           modeOf(dst) == static_cast<int>(beforeMode);
  }

  // Whether the call, failing with code, must leave the run to succeed.
  [[nodiscard]] bool neverEnds(const Call& call, const std::string& code) const {
    static const std::set<std::string> fastOrSilent = {
        "copy_file_range", "sendfile",      "fallocate",    "rt_sigaction", "rt_sigprocmask",
        "timer_create",    "timer_settime", "timer_delete", "fchmod",       "chmod",
        "fstatfs",         "dup",           "ioctl"};
    if (fastOrSilent.contains(call.name) || aboutTheHandle(call)) return true;
    if (aboutOf(call) == "stdout" || (call.name == "close" && aboutOf(call) == src)) return true;
    if (call.name == "lseek" && (call.line.find("SEEK_DATA") != std::string::npos ||
                                 call.line.find("SEEK_HOLE") != std::string::npos))
      return true;
    if (call.name == "sync_file_range" && code != "EIO" && code != "ENOSPC") return true;
    return code == "EINTR" && call.name != "close";
  }

  // What any run leaves, failed, killed or not.
  void expectNothingUnsafe() {
    if (src != "/proc/version") {
      EXPECT_TRUE(readFile(src) == payload) << "the source changed";
    }
    if (!exists(dst) || untouched()) return;
    int mode = modeOf(dst);
    if ((mode & 0111) != 0) {
      EXPECT_TRUE(readFile(dst) == payload) << "executable with other bytes: " << std::oct << mode;
    }
    EXPECT_EQ(0, mode & 06000) << "set-id once the run began: " << std::oct << mode;
  }

  void expectOutcome(const Outcome& outcome, const Call& call, const std::string& code) {
    std::string line = outcome.firstErrLine();
    // A text that could not be written is only missing from the output.
    bool text = aboutOf(call) == "stdout";
    if (outcome.status == 0) {
      if (!text) {
        EXPECT_EQ(progress(src, dst) + "done.\n", outcome.out);
      }
      EXPECT_TRUE(readFile(dst) == payload) << "status 0 without the source's bytes";
      // A refused mode change leaves the mode as the run found it, less
      // the bits that let an old program run.
      int refused = before.empty() ? 0600 : static_cast<int>(beforeMode & ~06111U);
      EXPECT_EQ(call.name == "chmod" ? refused : 0755, modeOf(dst));
    } else {
      ASSERT_EQ(2, outcome.status) << outcome.err;
      if (exists(dst) && !untouched()) {
        EXPECT_EQ(0, modeOf(dst) & 0111) << "a failed run left an executable";
      }
      EXPECT_FALSE(neverEnds(call, code)) << "a call that never reports ended the run: " << line;
      EXPECT_EQ(progress(src, dst), outcome.out);
      std::string about = aboutOf(call);
      std::string tail = " " + about + ": " + reasonOf(errnoNamed(code));
      bool named = line.compare(0, 7, "panic: ") == 0 && line.size() > tail.size() &&
                   line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
      EXPECT_TRUE(named) << "expected \"panic: OP" << tail << "\", got " << line;
    }
  }
};

TEST_P(MatrixTest, EveryCallFailedAndKilledInTurn) {
  std::vector<Call> calls = baseline();
  ASSERT_FALSE(calls.empty());
  // The held scenario is there for the watch: its calls before the watch's
  // first, which blocks its signal while the handler goes in, are the other
  // scenarios' too.
  if (GetParam().layout == Layout::watched) {
    auto watch = std::find_if(calls.begin(), calls.end(), [](const Call& c) {
      return c.name == "rt_sigprocmask" && c.occurrence == 2;
    });
    ASSERT_NE(calls.end(), watch) << "the watch was not armed";
    calls.erase(calls.begin(), watch);
  }
  int runs = 0;
  for (const Call& call : calls) {
    std::vector<std::string> codes;
    if (auto known = errnosOf().find(call.name); known != errnosOf().end()) {
      const std::vector<const char*>& all = known->second;
      // Under the sanitizers a run costs five times as much (2.1 s against
      // 0.4 s on two busy cores: their runtime's start, and each failed
      // run's trace): there a call fails with every other errno of its
      // list, the occurrences of one name taking the two halves in turn,
      // and is still killed once.
      std::size_t first = static_cast<std::size_t>(call.occurrence - 1) % errnoStride;
      if (first >= all.size()) first = 0;
      for (std::size_t i = first; i < all.size(); i += errnoStride) codes.emplace_back(all[i]);
    }
    for (const std::string& code : codes) {
      SCOPED_TRACE(call.line + " failing with " + code);
      prepare();
      std::string log = dir / "run.log";
      std::string when = ":when=" + std::to_string(call.occurrence);
      std::string injection = "inject=" + call.name;
      injection += ":error=";
      injection += code;
      injection += when;
      Outcome outcome = run({"-o", log, "-e", injection});
      ++runs;
      expectOutcome(outcome, call, code);
      expectNothingUnsafe();
      EXPECT_NE(std::string::npos, readFile(log).find("(INJECTED)")) << "the call never came";
    }
    SCOPED_TRACE(call.line + " killed");
    prepare();
    Outcome killed =
        run({"-o", "/dev/null", "-e",
             "inject=" + call.name + ":signal=SIGKILL:when=" + std::to_string(call.occurrence)});
    ++runs;
    EXPECT_EQ(128 + SIGKILL, killed.status) << killed.err;
    EXPECT_EQ(std::string::npos, killed.out.find("done.")) << "done. before the end";
    expectNothingUnsafe();
  }
  std::cout << GetParam().name << ": " << calls.size() << " calls, " << runs << " runs\n";
}

INSTANTIATE_TEST_SUITE_P(Layouts, MatrixTest,
                         ::testing::Values(Scenario{"small", Layout::small},
                                           Scenario{"setId", Layout::setId},
                                           Scenario{"across", Layout::across},
                                           Scenario{"sparseOver", Layout::sparseOver},
                                           Scenario{"proc", Layout::proc},
                                           Scenario{"watched", Layout::watched}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
}  // namespace kestrom::test
