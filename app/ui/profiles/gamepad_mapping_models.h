#pragma once
// The drafts of the two game-controller mapping pages: which controller button each on-screen
// button produces, and which chord a button types instead. Both list their rows in the pages'
// button order and hand back a whole map; the caller's map changes only when it takes one.
#ifndef Q_MOC_RUN
#include "core/settings/gamepad_preferences.h"
#endif

#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace quenlo::ui {

class GamepadMappingModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the profile editor")
    // One row per button in the pages' order: {button, title, value}; value is the button's own
    // name, the target's name, or "disabled".
    Q_PROPERTY(QVariantList rows READ rows NOTIFY draftChanged)
    // "disabled", then the fourteen buttons in declaration order.
    Q_PROPERTY(QStringList choices READ choices CONSTANT)
public:
    explicit GamepadMappingModel(GamepadPreferences::ButtonMapping mapping, QObject* parent = nullptr);

    QVariantList rows() const;
    QStringList choices() const;
    // Own name: the entry goes (identity); another button: that target; "disabled": no target.
    Q_INVOKABLE void choose(const QString& button, const QString& value);
    // "Varsayılan atamaları kullan".
    Q_INVOKABLE void useDefaults();

    const GamepadPreferences::ButtonMapping& draft() const { return draft_; }

Q_SIGNALS:
    void draftChanged();

private:
    GamepadPreferences::ButtonMapping draft_;
};

class GamepadKeyboardMappingModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the profile editor")
    // One row per button in the pages' order: {button, title, keys}; keys empty without a chord.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY draftChanged)
public:
    explicit GamepadKeyboardMappingModel(GamepadPreferences::KeyboardMapping mapping, QObject* parent = nullptr);

    QVariantList rows() const;
    // A chord stores the entry; an empty list (the default action) removes it.
    Q_INVOKABLE void setChord(const QString& button, const QStringList& keys);
    // "Klavye atamalarını temizle".
    Q_INVOKABLE void clear();

    const GamepadPreferences::KeyboardMapping& draft() const { return draft_; }

Q_SIGNALS:
    void draftChanged();

private:
    GamepadPreferences::KeyboardMapping draft_;
};

} // namespace quenlo::ui
