#include "support/gst_log_scan.h"

#include <QFile>

#include <set>
#include <sstream>

namespace quenlo::test {

std::optional<GstLogScan> scanGstLog(const QString& path)
{
    QFile log(path);
    if (!log.open(QIODevice::ReadOnly))
        return std::nullopt;
    const std::vector<std::string> capped = {"webrtc", "dtls", "srtp", "nice"};
    const std::set<std::string> detailed = {"FIXME", "INFO", "DEBUG", "LOG", "TRACE", "MEMDUMP"};
    GstLogScan scan;
    while (!log.atEnd()) {
        const std::string line = log.readLine().toStdString();
        ++scan.lines;
        if (line.find("srtp-key") != std::string::npos || line.find("srtcp-key") != std::string::npos)
            scan.findings.push_back("keying material: " + line.substr(0, 200));
        // "<time> <pid> <thread> <LEVEL> <category> <file:line:function:<object>> <message>"
        std::istringstream fields(line);
        std::string time, pid, thread, level, category;
        if (!(fields >> time >> pid >> thread >> level >> category))
            continue;
        if (!detailed.contains(level))
            continue;
        bool isCapped = false;
        for (const auto& c : capped)
            isCapped = isCapped || category.find(c) != std::string::npos;
        if (isCapped)
            scan.findings.push_back(level + " " + category + ": " + line.substr(0, 200));
        else
            ++scan.detailedElsewhere;
    }
    return scan;
}

} // namespace quenlo::test
