#pragma once
// The chord picker's state: the selected modifiers, the main key and the message line. Apply
// builds the chord (KeyChord normalises the order) or explains why it cannot be assigned.
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace quenlo::ui {

class KeyChordPickerModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // Fixed when the dialog is built: the chord to start from (names; empty for none).
    Q_PROPERTY(QStringList initialKeys READ initialKeys WRITE setInitialKeys NOTIFY stateChanged)
    Q_PROPERTY(QStringList modifiers READ modifiers NOTIFY stateChanged)
    Q_PROPERTY(QString primary READ primary WRITE setPrimary NOTIFY stateChanged)
    Q_PROPERTY(QString error READ error NOTIFY stateChanged)
    // The chord apply built (names in normalised order).
    Q_PROPERTY(QStringList chosenKeys READ chosenKeys NOTIFY stateChanged)
    // The five modifier names in their canonical order, and the main keys of the vocabulary.
    Q_PROPERTY(QStringList modifierNames READ modifierNames CONSTANT)
    Q_PROPERTY(QStringList primaryNames READ primaryNames CONSTANT)
public:
    explicit KeyChordPickerModel(QObject* parent = nullptr);

    QStringList initialKeys() const { return initial_; }
    void setInitialKeys(const QStringList& keys);
    QStringList modifiers() const;
    QString primary() const { return primary_; }
    void setPrimary(const QString& primary);
    QString error() const { return error_; }
    QStringList chosenKeys() const { return chosen_; }
    QStringList modifierNames() const;
    QStringList primaryNames() const;

    Q_INVOKABLE bool isSelected(const QString& modifier) const;
    Q_INVOKABLE void setModifier(const QString& modifier, bool selected);
    // True with chosenKeys set; false with the reason in error (the choices stay as they were).
    Q_INVOKABLE bool apply();

Q_SIGNALS:
    void stateChanged();
    // The message line was set: the view brings it into view.
    void errorShown();

private:
    void showError(const QString& text);

    QStringList initial_;
    QStringList modifiers_;
    QString primary_;
    QString error_;
    QStringList chosen_;
    bool initialTaken_ = false;
};

} // namespace quenlo::ui
