#include "support/udp_sockets.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <set>
#include <string>

namespace quenlo::test {

namespace {

// The inodes of the sockets in one of the kernel's UDP tables (of this network namespace).
std::set<std::string> udpInodes(const char* table)
{
    std::set<std::string> inodes;
    QFile file(table);
    if (!file.open(QIODevice::ReadOnly))
        return inodes;
    file.readLine(); // header
    while (!file.atEnd()) {
        const auto fields = QString::fromLatin1(file.readLine()).simplified().split(' ');
        if (fields.size() > 9)
            inodes.insert(fields[9].toStdString());
    }
    return inodes;
}

} // namespace

int openUdpSockets()
{
    auto inodes = udpInodes("/proc/net/udp");
    inodes.merge(udpInodes("/proc/net/udp6"));
    int open = 0;
    const QDir fds("/proc/self/fd");
    for (const auto& entry : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        const QString name = QFileInfo(QFile::symLinkTarget(fds.filePath(entry))).fileName(); // "socket:[inode]"
        if (name.startsWith("socket:[") && inodes.contains(name.mid(8).chopped(1).toStdString()))
            ++open;
    }
    return open;
}

} // namespace quenlo::test
