#pragma once
// The profile editor's state: a draft of one control profile, edited on three tabs, handed to a
// save callback chosen by whoever opened the editor. It stores nothing itself. The view shows the
// draft, forwards every change here, and closes the page when closeRequested is emitted.
#ifndef Q_MOC_RUN
#include "core/settings/control_profile.h"
#include <qcoro/qcorotask.h>
#endif

#include "ui/profiles/control_profile_summary_model.h"
#include "ui/profiles/gamepad_mapping_models.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace quenlo {
class WindowsControlSoundPlayer;
}

namespace quenlo::ui {

class ControlProfileEditorModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the screen that opens the editor")
    Q_PROPERTY(QString profileName READ profileName CONSTANT)
    Q_PROPERTY(QString source READ source CONSTANT)
    Q_PROPERTY(QString notice READ notice CONSTANT)
    Q_PROPERTY(bool hasNotice READ hasNotice CONSTANT)

    // The draft.
    Q_PROPERTY(double pointerSpeed READ pointerSpeed NOTIFY draftChanged)
    Q_PROPERTY(double scrollSpeed READ scrollSpeed NOTIFY draftChanged)
    Q_PROPERTY(bool reverseScroll READ reverseScroll NOTIFY draftChanged)
    Q_PROPERTY(QStringList backKeys READ backKeys NOTIFY draftChanged)
    Q_PROPERTY(QStringList forwardKeys READ forwardKeys NOTIFY draftChanged)
    Q_PROPERTY(int layout READ layout NOTIFY draftChanged)
    Q_PROPERTY(int appearance READ appearance NOTIFY draftChanged)
    Q_PROPERTY(QString mouseSound READ mouseSound NOTIFY draftChanged)
    Q_PROPERTY(QString keyboardSound READ keyboardSound NOTIFY draftChanged)
    Q_PROPERTY(double mouseVolume READ mouseVolume NOTIFY draftChanged)
    Q_PROPERTY(double keyboardVolume READ keyboardVolume NOTIFY draftChanged)
    Q_PROPERTY(int skin READ skin NOTIFY draftChanged)
    Q_PROPERTY(int legend READ legend NOTIFY draftChanged)
    Q_PROPERTY(double deadZone READ deadZone NOTIFY draftChanged)
    Q_PROPERTY(double sensitivity READ sensitivity NOTIFY draftChanged)
    Q_PROPERTY(bool invertLeftY READ invertLeftY NOTIFY draftChanged)
    Q_PROPERTY(bool invertRightY READ invertRightY NOTIFY draftChanged)
    Q_PROPERTY(bool touchFeedback READ touchFeedback NOTIFY draftChanged)
    Q_PROPERTY(bool gameFeedback READ gameFeedback NOTIFY draftChanged)
    Q_PROPERTY(double feedbackStrength READ feedbackStrength NOTIFY draftChanged)
    Q_PROPERTY(bool dirty READ dirty NOTIFY draftChanged)

    // Choices, in the order the drop-downs offer them: {value, label} (labels are English keys).
    Q_PROPERTY(QVariantList layoutChoices READ layoutChoices CONSTANT)
    Q_PROPERTY(QVariantList appearanceChoices READ appearanceChoices CONSTANT)
    Q_PROPERTY(QVariantList skinChoices READ skinChoices CONSTANT)
    Q_PROPERTY(QVariantList legendChoices READ legendChoices CONSTANT)
    Q_PROPERTY(QVariantList mouseSoundChoices READ mouseSoundChoices CONSTANT)
    Q_PROPERTY(QVariantList keyboardSoundChoices READ keyboardSoundChoices CONSTANT)

    // The flows.
    Q_PROPERTY(bool saving READ saving NOTIFY stateChanged)
    Q_PROPERTY(bool allowPop READ allowPop NOTIFY stateChanged)
    Q_PROPERTY(bool conflict READ conflict NOTIFY stateChanged)
    Q_PROPERTY(bool leaving READ leaving NOTIFY stateChanged)
    Q_PROPERTY(bool discardAsked READ discardAsked NOTIFY stateChanged)
    Q_PROPERTY(QString message READ message NOTIFY stateChanged)
    Q_PROPERTY(QString previewStatus READ previewStatus NOTIFY stateChanged)
    // Set by the view while a dialog or a pushed page is over the editor.
    Q_PROPERTY(bool covered READ covered WRITE setCovered NOTIFY stateChanged)

public:
#ifndef Q_MOC_RUN
    using SaveCallback = std::function<QCoro::Task<ControlProfile>(ControlProfile)>;
#endif

    ControlProfileEditorModel(ControlProfile profile, SaveCallback onSave, SaveCallback onSaveCopy, QString source,
                              WindowsControlSoundPlayer* player, std::optional<ControlProfile> baseline = std::nullopt,
                              std::optional<QString> notice = std::nullopt, QObject* parent = nullptr);
    ~ControlProfileEditorModel() override;

    QString profileName() const;
    QString source() const { return source_; }
    QString notice() const { return notice_.value_or(QString()); }
    bool hasNotice() const { return notice_.has_value(); }

    double pointerSpeed() const { return mouse_.pointerSpeed(); }
    double scrollSpeed() const { return mouse_.scrollSpeed(); }
    bool reverseScroll() const { return mouse_.reverseScroll(); }
    QStringList backKeys() const;
    QStringList forwardKeys() const;
    int layout() const { return static_cast<int>(layout_); }
    int appearance() const { return static_cast<int>(appearance_); }
    QString mouseSound() const;
    QString keyboardSound() const;
    double mouseVolume() const { return sounds_.mouseVolume(); }
    double keyboardVolume() const { return sounds_.keyboardVolume(); }
    int skin() const { return static_cast<int>(gamepad_.skin()); }
    int legend() const { return static_cast<int>(gamepad_.legend()); }
    double deadZone() const { return gamepad_.deadZone(); }
    double sensitivity() const { return gamepad_.sensitivity(); }
    bool invertLeftY() const { return gamepad_.invertLeftY(); }
    bool invertRightY() const { return gamepad_.invertRightY(); }
    bool touchFeedback() const { return gamepad_.touchFeedback(); }
    bool gameFeedback() const { return gamepad_.gameFeedback(); }
    double feedbackStrength() const { return gamepad_.feedbackStrength(); }
    bool dirty() const;

    QVariantList layoutChoices() const;
    QVariantList appearanceChoices() const;
    QVariantList skinChoices() const;
    QVariantList legendChoices() const;
    QVariantList mouseSoundChoices() const;
    QVariantList keyboardSoundChoices() const;

    bool saving() const { return saving_; }
    bool allowPop() const { return allowPop_; }
    bool conflict() const { return conflict_; }
    bool leaving() const { return leaving_; }
    bool discardAsked() const { return discardAsked_; }
    QString message() const { return message_; }
    QString previewStatus() const { return previewStatus_; }
    bool covered() const { return covered_; }
    void setCovered(bool covered);

    // The draft as a profile: the edited profile's id and name with the five draft settings.
    ControlProfile draft() const;
    // What the editor closed with: the profile the save callback yielded, or nothing.
    const std::optional<ControlProfile>& result() const { return result_; }

    // Changes (ignored while saving). Slider values are taken as the grid value they stand for.
    Q_INVOKABLE void setPointerSpeed(double value);
    Q_INVOKABLE void setScrollSpeed(double value);
    Q_INVOKABLE void setReverseScroll(bool value);
    // side "back" or "forward"; empty keys: back to the default action.
    Q_INVOKABLE void setMouseShortcut(const QString& side, const QStringList& keys);
    Q_INVOKABLE void setLayout(int value);
    Q_INVOKABLE void setAppearance(int value);
    Q_INVOKABLE void setMouseSound(const QString& name);
    Q_INVOKABLE void setKeyboardSound(const QString& name);
    Q_INVOKABLE void setVolume(bool mouse, double value);
    Q_INVOKABLE void setSkin(int value);
    Q_INVOKABLE void setLegend(int value);
    Q_INVOKABLE void setDeadZone(double value);
    Q_INVOKABLE void setSensitivity(double value);
    Q_INVOKABLE void setInvertLeftY(bool value);
    Q_INVOKABLE void setInvertRightY(bool value);
    Q_INVOKABLE void resetAnalog();
    Q_INVOKABLE void setTouchFeedback(bool value);
    Q_INVOKABLE void setGameFeedback(bool value);
    Q_INVOKABLE void setFeedbackStrength(double value);

    // The pages the editor opens. Each is owned by the editor until the view lets it go.
    Q_INVOKABLE quenlo::ui::GamepadMappingModel* newButtonMapping();
    Q_INVOKABLE void takeButtonMapping(quenlo::ui::GamepadMappingModel* page);
    Q_INVOKABLE quenlo::ui::GamepadKeyboardMappingModel* newKeyboardMapping();
    Q_INVOKABLE void takeKeyboardMapping(quenlo::ui::GamepadKeyboardMappingModel* page);
    // "Değişiklikleri incele": the draft against the baseline (or the edited profile).
    Q_INVOKABLE quenlo::ui::ControlProfileSummaryModel* newDetails();

    // "Profili kaydet" (copy false) and "Taslağı kopya olarak kaydet" (copy true).
    Q_INVOKABLE void save(bool copy = false);
    // Back arrow and "İptal".
    Q_INVOKABLE void leave();
    // The discard question's answer.
    Q_INVOKABLE void answerDiscard(bool leaveWithoutSaving);
    // A close request (Escape, the system's back): true lets it through; false refuses it and,
    // unless a save runs, starts the leave flow.
    Q_INVOKABLE bool requestClose();
    // "Sesi dinle".
    Q_INVOKABLE void preview(bool mouse);
    // The view is gone: later results change nothing.
    Q_INVOKABLE void detach();
    bool shown() const { return shown_; }

Q_SIGNALS:
    void draftChanged();
    void stateChanged();
    // The save or leave flow settled: the view closes the page (with result()) if it is on top.
    void closeRequested();
    // A save ended with a message: the view scrolls the tab to its top.
    void revealResult();

private:
    static QCoro::Task<void> runSave(QPointer<ControlProfileEditorModel> self, SaveCallback callback,
                                     ControlProfile draft);
    static QCoro::Task<void> runPreview(QPointer<ControlProfileEditorModel> self, WindowsControlSoundPlayer* player,
                                        QString identifier, double volume);
    bool editable() const { return !saving_ && shown_; }
    void setGamepad(const GamepadPreferences::Changes& changes);
    void setMouse(const MouseSettings::Changes& changes);
    void finishLeave();

    ControlProfile profile_;
    SaveCallback onSave_;
    SaveCallback onSaveCopy_;
    QString source_;
    WindowsControlSoundPlayer* player_;
    std::optional<ControlProfile> baseline_;
    std::optional<QString> notice_;

    MouseSettings mouse_;
    TextKeyboardLayout layout_;
    KeyboardAppearance appearance_;
    SoundPreferences sounds_;
    GamepadPreferences gamepad_;

    bool saving_ = false;
    bool allowPop_ = false;
    bool conflict_ = false;
    bool leaving_ = false;
    bool discardAsked_ = false;
    bool covered_ = false;
    bool shown_ = true;
    QString message_;
    QString previewStatus_;
    std::optional<ControlProfile> result_;
};

} // namespace quenlo::ui
