#pragma once
// A development program run as a real child process by a test: its standard output collected line
// by line while the test pumps the event loop, its standard error passed through.
#include <QProcess>
#include <QString>

#include <string>
#include <vector>

namespace quenlo::test {

struct ChildProgram {
    QProcess process;
    std::vector<std::string> lines;
    QByteArray partial;

    ChildProgram();
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    // The first line starting with the prefix, waiting for it; empty when none came before the
    // wait ended or the program did.
    std::string waitFor(const std::string& prefix, int millis = 30000);
    // The first line starting with the prefix that came after the first `from` lines.
    std::string waitForAfter(std::size_t from, const std::string& prefix, int millis = 30000);
    // The exit code; -1 when it did not exit normally within 30 s.
    int waitExit();
    // Every line so far that starts with the prefix.
    std::vector<std::string> linesStarting(const std::string& prefix) const;
};

// A program of the build tree's tools/ folder (beside the test programs' folder), or empty when it
// is not built.
QString toolPath(const QString& relative);

} // namespace quenlo::test
