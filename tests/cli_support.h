// Running the built divor tool as a user does, in a private directory, and
// reading its JSON lines with a real JSON parser (python3's json module).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace divor::test {

struct Outcome {
    int exit_code;
    std::string out;
    std::string err;
};

inline std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string Quote(const std::string& word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline int ExitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One JSON object: each top-level key with its value, strings as they
// decode, everything else in JSON text ("true", "3", "null", "[...]").
using JsonObject = std::map<std::string, std::string>;

// Every line of `text` parsed as one JSON object. A line that is not valid
// JSON fails the test.
inline std::vector<JsonObject> ParseJsonLines(const std::string& text) {
    char name[] = "/tmp/divor-json-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return {};
    close(fd);
    std::ofstream(name, std::ios::binary) << text;
    const std::string command =
        "python3 -c '\n"
        "import json, sys\n"
        "for n, line in enumerate(open(sys.argv[1], encoding=\"utf-8\", errors=\"strict\"), 1):\n"
        "    obj = json.loads(line)\n"
        "    assert isinstance(obj, dict), \"line %d is not an object\" % n\n"
        "    for k, v in obj.items():\n"
        "        v = v if isinstance(v, str) else json.dumps(v)\n"
        "        print(\"%d\\t%s\\t%s\" % (n, k, v.replace(\"\\\\\", "
        "\"\\\\\\\\\").replace(\"\\n\", "
        "\"\\\\n\")))\n"
        "' " +
        std::string(name) + " 2>&1";
    std::vector<JsonObject> objects(Lines(text).size());
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buf[4096];
    size_t n = 0;
    while (pipe != nullptr && (n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    const int status = pipe != nullptr ? pclose(pipe) : -1;
    std::remove(name);
    EXPECT_EQ(ExitCode(status), 0) << "not JSON lines:\n" << text << "\npython: " << output;
    if (ExitCode(status) != 0) return {};
    for (const std::string& line : Lines(output)) {
        const size_t tab1 = line.find('\t');
        const size_t tab2 = line.find('\t', tab1 + 1);
        const size_t index = std::stoul(line.substr(0, tab1)) - 1;
        if (index < objects.size()) {
            objects[index][line.substr(tab1 + 1, tab2 - tab1 - 1)] = line.substr(tab2 + 1);
        }
    }
    return objects;
}

inline std::string Field(const JsonObject& object, const std::string& key) {
    const auto it = object.find(key);
    return it == object.end() ? "<missing>" : it->second;
}

// The divor tool in a private directory, which is removed at the end.
class DivorTool : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/divor-cli-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    // Runs divor with `args`, standard input from `input` (empty: /dev/null).
    Outcome Divor(const std::vector<std::string>& args, const std::string& input = "",
                  const std::string& environment = "") const {
        // Appended piece by piece: GCC 12 at -O2 warns (-Wrestrict) about a
        // chain of operator+ that begins with a string literal.
        std::string command = "cd ";
        command += Quote(dir_);
        command += " && ";
        command += environment;
        command += " ";
        command += Quote(DIVOR_CLI_EXE);
        for (const std::string& a : args) {
            command += " ";
            command += Quote(a);
        }
        if (input.empty()) {
            command += " </dev/null";
        } else {
            std::ofstream(Path("stdin"), std::ios::binary) << input;
            command += " <" + Quote(Path("stdin"));
        }
        command += " >" + Quote(Path("out")) + " 2>" + Quote(Path("err"));
        const int status = std::system(command.c_str());
        return {ExitCode(status), Slurp(Path("out")), Slurp(Path("err"))};
    }

    // Starts divor with `args` in the background, standard input from
    // `input_path` (empty: /dev/null), output to the files out and err.
    pid_t Start(const std::vector<std::string>& args, const std::string& input_path = "") const {
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(127);
            const std::string in = input_path.empty() ? "/dev/null" : input_path;
            if (freopen(in.c_str(), "r", stdin) == nullptr ||
                freopen(Path("out").c_str(), "w", stdout) == nullptr ||
                freopen(Path("err").c_str(), "w", stderr) == nullptr) {
                _exit(127);
            }
            std::vector<char*> argv{const_cast<char*>(DIVOR_CLI_EXE)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(DIVOR_CLI_EXE, argv.data());
            _exit(127);
        }
        return pid;
    }
    // Waits for a divor started with Start and collects what it printed.
    Outcome Finish(pid_t pid) const {
        int status = 0;
        waitpid(pid, &status, 0);
        return {ExitCode(status), Slurp(Path("out")), Slurp(Path("err"))};
    }
    // Waits up to `seconds` until the output file holds `lines` lines.
    bool AwaitLines(size_t lines, double seconds = 10) const {
        for (int i = 0; i < static_cast<int>(seconds * 50); ++i) {
            if (Lines(Slurp(Path("out"))).size() >= lines) return true;
            usleep(20000);
        }
        return false;
    }

    std::string dir_;
};

}  // namespace divor::test
