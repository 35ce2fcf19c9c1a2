#pragma once
// What the control-profile screens show of the control settings: chord labels, the labels of the
// fixed choices (Turkish, the English table's keys), numbers in the screen's language, the button
// order of the mapping pages, and the slider grid.
#include "core/settings/control_choices.h"
#include "core/protocol/key_chord.h"
#include "core/settings/sound_preferences.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <array>
#include <optional>

namespace quenlo::ui {

// "Control" as "Ctrl", "Meta" as "Win", the arrows as arrows, the rest as named; joined with "+".
QString keyChordLabel(const KeyChord& chord);
// The chord of these names, or nothing for an empty list; fails as KeyChord does.
std::optional<KeyChord> chordFromKeys(const QStringList& keys);
QStringList keysOf(const std::optional<KeyChord>& chord);

QString layoutLabel(TextKeyboardLayout layout);
QString appearanceLabel(KeyboardAppearance appearance);
QString skinLabel(PadSkin skin);
QString legendLabel(PadLegend legend);
QString soundLabel(ControlSound sound);
// The button's wire name in upper case ("A", "UP", "L3").
QString buttonTitle(PadButton button);
// The title of a button's row on the keyboard mapping page ("Yön yukarı", "A / Çarpı / 1").
QString keyboardBindingTitle(PadButton button);

// The value with this many decimals; a decimal comma unless english.
QString decimalText(double value, int decimals, bool english);

// a, b, x, y, then the other buttons in declaration order.
const std::array<PadButton, 14>& mappingOrder();

// A slider value as the decimal it stands for: the grid point nearest to value on `divisions`
// steps from `from` to `to`, written with at most 10 decimals and read back, so that 0.15 is
// 0.15 and not 0.15000000000000002.
double gridValue(double value, double from, double to, int divisions);

// For QML: the same helpers.
class ControlTexts : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    explicit ControlTexts(QObject* parent = nullptr) : QObject(parent) {}
    Q_INVOKABLE QString chordLabel(const QStringList& keys) const;
    Q_INVOKABLE QString decimal(double value, int decimals, bool english) const;
    Q_INVOKABLE double grid(double value, double from, double to, int divisions) const;
};

} // namespace quenlo::ui
