// Linked into every test program (vokra_test): with VOKRA_TEST_SKIPS naming a
// folder (ctest sets it for every test), each skipped case is written to
// <run>/<pid>.tsv as "test<TAB>kind<TAB>file:line<TAB>reason", for the
// run's list of skips (tools/test_skips.py), where <run> is the folder's
// ctest-<pid>-<start> of the nearest ctest above this process (the folder
// itself under none). The variable is taken out of the environment at
// start, so child processes of a test write nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test_skips.h"

namespace vokra::test_skips {
namespace {

thread_local bool g_next_is_here = false;

struct Skip {
    const char* kind;
    std::string where;
    std::string reason;
};

std::string one_line(std::string s) {
    for (char& c : s)
        if (c == '\n' || c == '\t' || c == '\r') c = ' ';
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

class Recorder final : public ::testing::EmptyTestEventListener {
public:
    explicit Recorder(std::string file) : file_(std::move(file)) {}

    void OnTestPartResult(const ::testing::TestPartResult& r) override {
        if (r.type() != ::testing::TestPartResult::kSkip) return;
        Skip s{std::exchange(g_next_is_here, false) ? "here" : "missing",
               std::string(r.file_name() ? r.file_name() : "") + ":" + std::to_string(r.line_number()),
               one_line(r.message())};
        if (!case_) case_ = std::move(s);
    }

    void OnTestEnd(const ::testing::TestInfo& test) override {
        std::optional<Skip> s = std::exchange(case_, std::nullopt);
        if (!test.result()->Skipped()) return;
        if (!s) s = Skip{"missing", "", ""};
        const std::string line = std::string(test.test_suite_name()) + "." + test.name() + "\t" + s->kind + "\t" +
                                 s->where + "\t" + s->reason + "\n";
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return;
        const ssize_t written = ::write(fd, line.data(), line.size());
        (void)written;  // a list without this line is all that is lost
        ::close(fd);
    }

private:
    std::string file_;
    std::optional<Skip> case_;
};

// A process's name and the fields after it in /proc/<pid>/stat: [0] the
// name, [1] its state, [2] its parent, ..., [20] its start time.
std::vector<std::string> stat_fields(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat{std::istreambuf_iterator<char>(in), {}};
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    std::vector<std::string> out{stat.substr(open + 1, close - open - 1)};
    std::istringstream rest(stat.substr(close + 1));
    for (std::string field; rest >> field;) out.push_back(field);
    return out;
}

// The run's folder: ctest-<pid>-<start time> of the nearest ctest above.
std::string run_folder(const std::string& dir) {
    for (pid_t pid = ::getppid(); pid > 1;) {
        const std::vector<std::string> f = stat_fields(pid);
        if (f.size() < 21) break;
        if (f[0] == "ctest") {
            const std::string run = dir + "/ctest-" + std::to_string(pid) + "-" + f[20];
            ::mkdir(run.c_str(), 0755);
            return run;
        }
        pid = static_cast<pid_t>(std::strtol(f[2].c_str(), nullptr, 10));
    }
    return dir;
}

[[maybe_unused]] const bool g_registered = [] {
    const char* dir = std::getenv("VOKRA_TEST_SKIPS");
    if (dir == nullptr || *dir == '\0') return false;
    std::string file = run_folder(dir) + "/" + std::to_string(::getpid()) + ".tsv";
    ::unsetenv("VOKRA_TEST_SKIPS");
    ::testing::UnitTest::GetInstance()->listeners().Append(new Recorder(std::move(file)));
    return true;
}();

}  // namespace

void next_skip_is_here() { g_next_is_here = true; }

}  // namespace vokra::test_skips
