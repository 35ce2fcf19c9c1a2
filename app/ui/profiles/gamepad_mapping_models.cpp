#include "ui/profiles/gamepad_mapping_models.h"

#include "ui/common/utf8_text.h"
#include "ui/profiles/control_texts.h"

#include <QVariantMap>

namespace quenlo::ui {

namespace {

std::optional<PadButton> buttonNamed(const QString& name)
{
    return padButtonNamed(name.toStdString());
}

} // namespace

GamepadMappingModel::GamepadMappingModel(GamepadPreferences::ButtonMapping mapping, QObject* parent)
    : QObject(parent), draft_(std::move(mapping))
{
}

QVariantList GamepadMappingModel::rows() const
{
    QVariantList rows;
    for (PadButton button : mappingOrder()) {
        QString value = q(nameOf(button));
        if (auto it = draft_.find(button); it != draft_.end())
            value = it->second ? q(nameOf(*it->second)) : QStringLiteral("disabled");
        rows << QVariantMap{{"button", q(nameOf(button))}, {"title", buttonTitle(button)}, {"value", value}};
    }
    return rows;
}

QStringList GamepadMappingModel::choices() const
{
    QStringList names{QStringLiteral("disabled")};
    for (PadButton button : kPadButtons)
        names << q(nameOf(button));
    return names;
}

void GamepadMappingModel::choose(const QString& button, const QString& value)
{
    const auto source = buttonNamed(button);
    if (!source)
        return;
    if (value == QStringLiteral("disabled")) {
        draft_[*source] = std::nullopt;
    } else if (const auto target = buttonNamed(value)) {
        if (*target == *source)
            draft_.erase(*source);
        else
            draft_[*source] = *target;
    } else {
        return;
    }
    Q_EMIT draftChanged();
}

void GamepadMappingModel::useDefaults()
{
    draft_.clear();
    Q_EMIT draftChanged();
}

GamepadKeyboardMappingModel::GamepadKeyboardMappingModel(GamepadPreferences::KeyboardMapping mapping, QObject* parent)
    : QObject(parent), draft_(std::move(mapping))
{
}

QVariantList GamepadKeyboardMappingModel::rows() const
{
    QVariantList rows;
    for (PadButton button : mappingOrder()) {
        QStringList keys;
        if (auto it = draft_.find(button); it != draft_.end())
            keys = keysOf(it->second);
        rows << QVariantMap{{"button", q(nameOf(button))}, {"title", keyboardBindingTitle(button)}, {"keys", keys}};
    }
    return rows;
}

void GamepadKeyboardMappingModel::setChord(const QString& button, const QStringList& keys)
{
    const auto source = buttonNamed(button);
    if (!source)
        return;
    if (keys.isEmpty())
        draft_.erase(*source);
    else
        draft_.insert_or_assign(*source, *chordFromKeys(keys));
    Q_EMIT draftChanged();
}

void GamepadKeyboardMappingModel::clear()
{
    draft_.clear();
    Q_EMIT draftChanged();
}

} // namespace quenlo::ui
