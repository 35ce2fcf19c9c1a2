#include "support/child_program.h"

#include "support/run_task.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace quenlo::test {

ChildProgram::ChildProgram()
{
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [this]() {
        partial += process.readAllStandardOutput();
        for (qsizetype at = partial.indexOf('\n'); at >= 0; at = partial.indexOf('\n')) {
            lines.push_back(partial.left(at).toStdString());
            partial.remove(0, at + 1);
        }
    });
}

ChildProgram::~ChildProgram()
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
    }
}

std::string ChildProgram::waitFor(const std::string& prefix, int millis)
{
    return waitForAfter(0, prefix, millis);
}

std::string ChildProgram::waitForAfter(std::size_t from, const std::string& prefix, int millis)
{
    std::string found;
    pumpUntil(
        [&] {
            for (std::size_t i = from; i < lines.size(); ++i) {
                if (lines[i].rfind(prefix, 0) == 0) {
                    found = lines[i];
                    return true;
                }
            }
            return process.state() == QProcess::NotRunning;
        },
        std::chrono::milliseconds(millis));
    return found;
}

int ChildProgram::waitExit()
{
    pumpUntil([&] { return process.state() == QProcess::NotRunning; }, std::chrono::seconds(30));
    return process.state() == QProcess::NotRunning && process.exitStatus() == QProcess::NormalExit
               ? process.exitCode()
               : -1;
}

std::vector<std::string> ChildProgram::linesStarting(const std::string& prefix) const
{
    std::vector<std::string> found;
    for (const auto& line : lines)
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line);
    return found;
}

QString toolPath(const QString& relative)
{
    const QString path = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../tools/") + relative);
    return QFile::exists(path) ? QDir::cleanPath(path) : QString();
}

} // namespace quenlo::test
