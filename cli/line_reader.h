// The lines of `divor shell`: edited on a terminal (cursor keys, the usual
// control keys, and the history of the session), read plainly otherwise.
// It needs nothing but the terminal interface of the system.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace divor::cli {

class LineReader {
  public:
    enum class Result {
        kLine,         // a line was read
        kEnd,          // end of input (or Ctrl-D on an empty line)
        kInterrupted,  // a signal came while waiting for input
    };

    // `interrupted` is asked while waiting: true ends the wait.
    explicit LineReader(bool (*interrupted)());
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Whether lines are edited: standard input and standard error are a
    // terminal.
    bool editing() const { return editing_; }
    // Reads one line without its end; the prompt is shown when editing.
    Result Read(const std::string& prompt, std::string& line);
    // Kept in memory for the session only: a line may hold a code, and
    // nothing of a session is written to disk.
    void AddHistory(const std::string& line);

  private:
    Result ReadPlain(std::string& line);
    Result ReadEdited(const std::string& prompt, std::string& line);
    // The next byte of input; false at the end of input or on a signal.
    bool NextByte(char& c, Result& why);

    bool (*interrupted_)();
    bool editing_ = false;
    std::string pending_;  // bytes read past the last line
    bool input_ended_ = false;
    std::vector<std::string> history_;
};

}  // namespace divor::cli
