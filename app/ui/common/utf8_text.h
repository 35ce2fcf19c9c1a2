#pragma once

#include <QString>

#include <string_view>

namespace quenlo::ui {

// The models' UTF-8 text as the views' QString.
inline QString q(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace quenlo::ui
