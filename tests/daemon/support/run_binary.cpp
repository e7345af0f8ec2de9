#include "tests/daemon/support/run_binary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include "tests/support/checkout_dirs.h"

namespace quillmered::test {
namespace {

}  // namespace

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Stderr::Stderr() {
    char name[] = "/tmp/qmd-stderr-XXXXXX";
    const int fd = ::mkstemp(name);
    path_ = name;
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
}

Stderr::~Stderr() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::unlink(path_.c_str());
}

std::string Stderr::text() const { return slurp(path_); }

std::string without_times(const std::string& text) {
    constexpr std::string_view shape = "0000-00-00 00:00:00Z ";
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        const std::string_view line(text.data() + at, (end == std::string::npos ? text.size() : end + 1) - at);
        bool timed = line.size() > shape.size();
        for (std::size_t i = 0; timed && i < shape.size(); ++i)
            timed = shape[i] == '0' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
        out += timed ? line.substr(shape.size()) : "<no time> " + std::string(line);
        at += line.size();
    }
    return out;
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

void make_old(const std::string& path) {
    timespec times[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::string binary_path() { return qm::test::buildPath("daemon/bin/quillmered"); }

Outcome run_quillmered(const std::vector<std::string>& args) {
    char out_name[] = "/tmp/qmd-out-XXXXXX";
    char err_name[] = "/tmp/qmd-err-XXXXXX";
    int out = ::mkstemp(out_name);
    int err = ::mkstemp(err_name);
    const std::string program = binary_path();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Outcome o;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out);
    ::close(err);
    o.out = slurp(out_name);
    o.err = slurp(err_name);
    ::unlink(out_name);
    ::unlink(err_name);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

}  // namespace quillmered::test
