#include "ui/profiles/control_texts.h"

#include "ui/common/utf8_text.h"

#include <algorithm>
#include <cmath>

namespace quenlo::ui {

QString keyChordLabel(const KeyChord& chord)
{
    QStringList parts;
    for (const std::string& key : chord.keys()) {
        if (key == "Control")
            parts << QStringLiteral("Ctrl");
        else if (key == "Meta")
            parts << QStringLiteral("Win");
        else if (key == "ArrowUp")
            parts << QStringLiteral("↑");
        else if (key == "ArrowDown")
            parts << QStringLiteral("↓");
        else if (key == "ArrowLeft")
            parts << QStringLiteral("←");
        else if (key == "ArrowRight")
            parts << QStringLiteral("→");
        else
            parts << q(key);
    }
    return parts.join(u'+');
}

std::optional<KeyChord> chordFromKeys(const QStringList& keys)
{
    if (keys.isEmpty())
        return std::nullopt;
    std::vector<std::string> names;
    for (const QString& key : keys)
        names.push_back(key.toStdString());
    return KeyChord(names);
}

QStringList keysOf(const std::optional<KeyChord>& chord)
{
    QStringList keys;
    if (chord)
        for (const std::string& key : chord->keys())
            keys << q(key);
    return keys;
}

QString layoutLabel(TextKeyboardLayout layout)
{
    switch (layout) {
    case TextKeyboardLayout::turkishQ: return QStringLiteral("Türkçe Q");
    case TextKeyboardLayout::turkishF: return QStringLiteral("Türkçe F");
    case TextKeyboardLayout::englishQ: return QStringLiteral("English Q");
    }
    return {};
}

QString appearanceLabel(KeyboardAppearance appearance)
{
    switch (appearance) {
    case KeyboardAppearance::dark: return QStringLiteral("Koyu");
    case KeyboardAppearance::light: return QStringLiteral("Açık");
    case KeyboardAppearance::contrast: return QStringLiteral("Yüksek kontrast");
    }
    return {};
}

QString skinLabel(PadSkin skin)
{
    switch (skin) {
    case PadSkin::letters: return QStringLiteral("Asimetrik");
    case PadSkin::symbols: return QStringLiteral("Çift ton");
    case PadSkin::numbers: return QStringLiteral("Klasik");
    }
    return {};
}

QString legendLabel(PadLegend legend)
{
    return legend == PadLegend::automatic ? QStringLiteral("Görünüme göre") : QStringLiteral("Numaralı 1–4");
}

QString soundLabel(ControlSound sound)
{
    switch (sound) {
    case ControlSound::silent: return QStringLiteral("Sessiz");
    case ControlSound::soft: return QStringLiteral("Yumuşak");
    case ControlSound::crisp: return QStringLiteral("Keskin");
    case ControlSound::mechanical: return QStringLiteral("Mekanik");
    }
    return {};
}

QString buttonTitle(PadButton button)
{
    return q(nameOf(button)).toUpper();
}

QString keyboardBindingTitle(PadButton button)
{
    switch (button) {
    case PadButton::up: return QStringLiteral("Yön yukarı");
    case PadButton::down: return QStringLiteral("Yön aşağı");
    case PadButton::left: return QStringLiteral("Yön sol");
    case PadButton::right: return QStringLiteral("Yön sağ");
    case PadButton::start: return QStringLiteral("Menü düğmesi");
    case PadButton::back: return QStringLiteral("Görünüm düğmesi");
    case PadButton::l3: return QStringLiteral("Sol analog basma (L3)");
    case PadButton::r3: return QStringLiteral("Sağ analog basma (R3)");
    case PadButton::lb: return QStringLiteral("Sol omuz düğmesi");
    case PadButton::rb: return QStringLiteral("Sağ omuz düğmesi");
    case PadButton::a: return QStringLiteral("A / Çarpı / 1");
    case PadButton::b: return QStringLiteral("B / Daire / 2");
    case PadButton::x: return QStringLiteral("X / Kare / 3");
    case PadButton::y: return QStringLiteral("Y / Üçgen / 4");
    }
    return {};
}

QString decimalText(double value, int decimals, bool english)
{
    QString text = QString::number(value, 'f', decimals);
    if (!english)
        text.replace(u'.', u',');
    return text;
}

const std::array<PadButton, 14>& mappingOrder()
{
    static const std::array<PadButton, 14> order{
        PadButton::a, PadButton::b, PadButton::x, PadButton::y, PadButton::up, PadButton::down, PadButton::left,
        PadButton::right, PadButton::start, PadButton::back, PadButton::l3, PadButton::r3, PadButton::lb, PadButton::rb};
    return order;
}

double gridValue(double value, double from, double to, int divisions)
{
    if (!std::isfinite(value) || divisions <= 0 || !(to > from))
        return from;
    const double step = (to - from) / divisions;
    const double index = std::clamp(std::round((value - from) / step), 0.0, static_cast<double>(divisions));
    const double raw = from + index * step;
    return QString::number(raw, 'f', 10).toDouble();
}

QString ControlTexts::chordLabel(const QStringList& keys) const
{
    try {
        const auto chord = chordFromKeys(keys);
        return chord ? keyChordLabel(*chord) : QString();
    } catch (const std::exception&) {
        return keys.join(u'+');
    }
}

QString ControlTexts::decimal(double value, int decimals, bool english) const
{
    return decimalText(value, decimals, english);
}

double ControlTexts::grid(double value, double from, double to, int divisions) const
{
    return gridValue(value, from, to, divisions);
}

} // namespace quenlo::ui
