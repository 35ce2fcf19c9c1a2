#include "core/asset_paths.h"

#include <QCoreApplication>

namespace quenlo {

QString assetFolder()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/data/") + QString::fromLatin1(kAssetFolderName);
}

} // namespace quenlo
