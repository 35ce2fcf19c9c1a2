#include "ui/profiles/key_chord_picker_model.h"

#include "core/errors.h"
#include "core/protocol/key_chord.h"
#include "ui/common/utf8_text.h"

namespace quenlo::ui {

KeyChordPickerModel::KeyChordPickerModel(QObject* parent) : QObject(parent) {}

void KeyChordPickerModel::setInitialKeys(const QStringList& keys)
{
    // Taken once, when the dialog first builds; later changes to the argument reset nothing.
    if (initialTaken_)
        return;
    initialTaken_ = true;
    initial_ = keys;
    for (const QString& key : keys) {
        if (isModifierKey(key.toStdString())) {
            if (!modifiers_.contains(key))
                modifiers_ << key;
        } else if (primary_.isEmpty()) {
            primary_ = key;
        }
    }
    Q_EMIT stateChanged();
}

QStringList KeyChordPickerModel::modifiers() const
{
    QStringList ordered;
    for (std::string_view name : modifierKeys())
        if (modifiers_.contains(q(name)))
            ordered << q(name);
    return ordered;
}

void KeyChordPickerModel::setPrimary(const QString& primary)
{
    if (!primary.isEmpty() && (!isKeyName(primary.toStdString()) || isModifierKey(primary.toStdString())))
        return;
    primary_ = primary;
    error_.clear();
    Q_EMIT stateChanged();
}

QStringList KeyChordPickerModel::modifierNames() const
{
    QStringList names;
    for (std::string_view name : modifierKeys())
        names << q(name);
    return names;
}

QStringList KeyChordPickerModel::primaryNames() const
{
    QStringList names;
    for (std::string_view name : keyNames())
        if (!isModifierKey(name))
            names << q(name);
    return names;
}

bool KeyChordPickerModel::isSelected(const QString& modifier) const
{
    return modifiers_.contains(modifier);
}

void KeyChordPickerModel::setModifier(const QString& modifier, bool selected)
{
    if (!isModifierKey(modifier.toStdString()))
        return;
    if (selected && !modifiers_.contains(modifier))
        modifiers_ << modifier;
    else if (!selected)
        modifiers_.removeAll(modifier);
    error_.clear();
    Q_EMIT stateChanged();
}

bool KeyChordPickerModel::apply()
{
    QStringList keys = modifiers();
    if (!primary_.isEmpty())
        keys << primary_;
    if (keys.isEmpty()) {
        showError(QStringLiteral("En az bir tuş seçin."));
        return false;
    }
    std::vector<std::string> names;
    for (const QString& key : keys)
        names.push_back(key.toStdString());
    try {
        const KeyChord chord(names);
        chosen_.clear();
        for (const std::string& key : chord.keys())
            chosen_ << q(key);
        Q_EMIT stateChanged();
        return true;
    } catch (const FormatError& error) {
        if (error.code() == "reserved_key_chord")
            showError(QStringLiteral("Bu sistem kombinasyonu atanamaz."));
        else
            showError(QStringLiteral("En fazla dört tuş seçin. AltGr, Ctrl veya Alt ile birlikte seçilemez."));
        return false;
    }
}

void KeyChordPickerModel::showError(const QString& text)
{
    error_ = text;
    Q_EMIT stateChanged();
    Q_EMIT errorShown();
}

} // namespace quenlo::ui
