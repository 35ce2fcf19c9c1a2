#include "ui/profiles/control_profile_summary_model.h"

#include "core/settings/english_table.h"
#include "ui/profiles/control_texts.h"

#include <QVariantMap>

namespace quenlo::ui {

std::vector<SummaryRow> controlProfileSummaryRows(const ControlProfile& profile, bool english)
{
    const auto t = [english](const QString& turkish) { return translateAppText(english, turkish); };
    const MouseSettings& mouse = profile.mouse();
    const GamepadPreferences& pad = profile.gamepad();

    QString mapping;
    if (pad.buttonMapping().empty()) {
        mapping = t(QStringLiteral("Varsayılan"));
    } else {
        // The map keeps the buttons' declaration order, so an unchanged mapping always reads the
        // same and two profiles compare by content alone.
        QStringList entries;
        for (const auto& [source, target] : pad.buttonMapping())
            entries << buttonTitle(source) + QStringLiteral(" → ")
                    + (target ? buttonTitle(*target) : t(QStringLiteral("Devre dışı")));
        mapping = entries.join(QStringLiteral(", "));
    }
    const QString deadZone = decimalText(pad.deadZone() * 100, 1, english);

    return {
        {t(QStringLiteral("İmleç hızı")), decimalText(mouse.pointerSpeed(), 2, english) + QStringLiteral("×")},
        {t(QStringLiteral("Kaydırma hızı")), decimalText(mouse.scrollSpeed(), 2, english) + QStringLiteral("×")},
        {t(QStringLiteral("Kaydırma yönü")), t(mouse.reverseScroll() ? QStringLiteral("Ters") : QStringLiteral("Normal"))},
        {t(QStringLiteral("Klavye düzeni")), t(layoutLabel(profile.layout()))},
        {t(QStringLiteral("Klavye görünümü")), t(appearanceLabel(profile.appearance()))},
        {t(QStringLiteral("Fare sesi")), t(soundLabel(profile.sounds().mouse()))},
        {t(QStringLiteral("Klavye sesi")), t(soundLabel(profile.sounds().keyboard()))},
        {t(QStringLiteral("Gamepad görünümü")), t(skinLabel(pad.skin()))},
        {t(QStringLiteral("Gamepad tuş atamaları")), mapping},
        {t(QStringLiteral("Analog ölü bölgesi")), english ? deadZone + u'%' : u'%' + deadZone},
    };
}

ControlProfileSummaryModel::ControlProfileSummaryModel(ControlProfile profile, ControlProfile compare, QObject* parent)
    : QObject(parent), profile_(std::move(profile)), compare_(std::move(compare))
{
}

void ControlProfileSummaryModel::setEnglish(bool english)
{
    if (english_ == english)
        return;
    english_ = english;
    Q_EMIT changed();
}

QString ControlProfileSummaryModel::profileName() const
{
    return QString::fromStdString(profile_.name());
}

QVariantList ControlProfileSummaryModel::rows() const
{
    const auto mine = controlProfileSummaryRows(profile_, english_);
    const auto theirs = controlProfileSummaryRows(compare_, english_);
    QVariantList rows;
    for (std::size_t i = 0; i < mine.size(); ++i) {
        const bool differs = theirs[i].value != mine[i].value;
        rows << QVariantMap{{"label", mine[i].label},
                            {"value", mine[i].value},
                            {"current", differs ? theirs[i].value : QString()}};
    }
    return rows;
}

} // namespace quenlo::ui
