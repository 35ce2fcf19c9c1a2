#include "ui/help/download_site.h"

#include "help/release_index.h"
#include "help/support_texts.h"

namespace quenlo::ui {

QString DownloadSite::hostText() const
{
    if (!host || !help::isPlainHostName(*host))
        return {};
    return QString::fromStdString(*host);
}

QString DownloadSite::pageAddress() const
{
    return QString::fromStdString(help::downloadPageAddress(host));
}

} // namespace quenlo::ui
