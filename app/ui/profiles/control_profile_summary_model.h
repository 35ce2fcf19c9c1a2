#pragma once
// The read-only list of a profile's settings: ten rows, each marked with the compared profile's
// value where that reads differently. Texts come out in the language asked for.
#ifndef Q_MOC_RUN
#include "core/settings/control_profile.h"
#endif

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

namespace quenlo::ui {

struct SummaryRow {
    QString label;
    QString value;
};

// The ten rows of a profile, label and value already in the language (english or Turkish).
std::vector<SummaryRow> controlProfileSummaryRows(const ControlProfile& profile, bool english);

class ControlProfileSummaryModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the profile screens")
    // The view binds this to AppLanguageScope.isEnglish.
    Q_PROPERTY(bool english READ english WRITE setEnglish NOTIFY changed)
    Q_PROPERTY(QString profileName READ profileName CONSTANT)
    // {label, value, current}: current is the compared value, empty where it reads the same.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
public:
    ControlProfileSummaryModel(ControlProfile profile, ControlProfile compare, QObject* parent = nullptr);

    bool english() const { return english_; }
    void setEnglish(bool english);
    QString profileName() const;
    QVariantList rows() const;

Q_SIGNALS:
    void changed();

private:
    ControlProfile profile_;
    ControlProfile compare_;
    bool english_ = false;
};

} // namespace quenlo::ui
