#include "ui/profiles/control_profile_editor_model.h"

#include "core/settings/control_profiles_store.h"
#include "sound/control_sound_player.h"
#include "ui/common/utf8_text.h"
#include "ui/profiles/control_profile_summary_model.h"
#include "ui/profiles/control_texts.h"
#include "ui/profiles/gamepad_mapping_models.h"

#include <QQmlEngine>
#include <QVariantMap>

namespace quenlo::ui {

namespace {

// The sliders' ranges and steps.
constexpr double kSpeedFrom = MouseSettings::kMinSpeed, kSpeedTo = MouseSettings::kMaxSpeed;
constexpr int kSpeedDivisions = 40;
constexpr double kDeadZoneTo = GamepadPreferences::kMaxDeadZone;
constexpr int kDeadZoneDivisions = 40;
constexpr int kSensitivityDivisions = 16;
constexpr int kStrengthDivisions = 9;
constexpr int kVolumeDivisions = 20;

// A page model handed to QML stays the editor's: the script engine never collects it.
template <typename T>
T* keptByEditor(T* object)
{
    QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
    return object;
}

QVariantMap choice(const QVariant& value, const QString& label)
{
    return QVariantMap{{"value", value}, {"label", label}};
}

QVariantList soundChoices(bool mouse)
{
    QVariantList list;
    for (ControlSound sound : {ControlSound::silent, ControlSound::soft, ControlSound::crisp, ControlSound::mechanical}) {
        if ((mouse && sound == ControlSound::mechanical) || (!mouse && sound == ControlSound::crisp))
            continue;
        list << choice(q(controlSoundName(sound)), soundLabel(sound));
    }
    return list;
}

} // namespace

ControlProfileEditorModel::ControlProfileEditorModel(ControlProfile profile, SaveCallback onSave,
                                                     SaveCallback onSaveCopy, QString source,
                                                     WindowsControlSoundPlayer* player,
                                                     std::optional<ControlProfile> baseline,
                                                     std::optional<QString> notice, QObject* parent)
    : QObject(parent),
      profile_(std::move(profile)),
      onSave_(std::move(onSave)),
      onSaveCopy_(std::move(onSaveCopy)),
      source_(std::move(source)),
      player_(player),
      baseline_(std::move(baseline)),
      notice_(std::move(notice)),
      mouse_(profile_.mouse()),
      layout_(profile_.layout()),
      appearance_(profile_.appearance()),
      sounds_(profile_.sounds()),
      gamepad_(profile_.gamepad())
{
}

ControlProfileEditorModel::~ControlProfileEditorModel() = default;

QString ControlProfileEditorModel::profileName() const
{
    return q(profile_.name());
}

QStringList ControlProfileEditorModel::backKeys() const
{
    const auto it = mouse_.shortcuts().find("back");
    return it == mouse_.shortcuts().end() ? QStringList() : keysOf(it->second);
}

QStringList ControlProfileEditorModel::forwardKeys() const
{
    const auto it = mouse_.shortcuts().find("forward");
    return it == mouse_.shortcuts().end() ? QStringList() : keysOf(it->second);
}

QString ControlProfileEditorModel::mouseSound() const
{
    return q(controlSoundName(sounds_.mouse()));
}

QString ControlProfileEditorModel::keyboardSound() const
{
    return q(controlSoundName(sounds_.keyboard()));
}

bool ControlProfileEditorModel::dirty() const
{
    // Compared as the records write them, so only a change that would be stored counts.
    try {
        return mouse_.encode() != profile_.mouse().encode() || layout_ != profile_.layout()
            || appearance_ != profile_.appearance() || sounds_.encode() != profile_.sounds().encode()
            || gamepad_.encode() != profile_.gamepad().encode();
    } catch (const std::exception&) {
        return true;
    }
}

QVariantList ControlProfileEditorModel::layoutChoices() const
{
    QVariantList list;
    for (auto value : kTextKeyboardLayouts)
        list << choice(static_cast<int>(value), layoutLabel(value));
    return list;
}

QVariantList ControlProfileEditorModel::appearanceChoices() const
{
    QVariantList list;
    for (auto value : kKeyboardAppearances)
        list << choice(static_cast<int>(value), appearanceLabel(value));
    return list;
}

QVariantList ControlProfileEditorModel::skinChoices() const
{
    QVariantList list;
    for (auto value : kPadSkins)
        list << choice(static_cast<int>(value), skinLabel(value));
    return list;
}

QVariantList ControlProfileEditorModel::legendChoices() const
{
    QVariantList list;
    for (auto value : kPadLegends)
        list << choice(static_cast<int>(value), legendLabel(value));
    return list;
}

QVariantList ControlProfileEditorModel::mouseSoundChoices() const
{
    return soundChoices(true);
}

QVariantList ControlProfileEditorModel::keyboardSoundChoices() const
{
    return soundChoices(false);
}

void ControlProfileEditorModel::setCovered(bool covered)
{
    if (covered_ == covered)
        return;
    covered_ = covered;
    Q_EMIT stateChanged();
}

ControlProfile ControlProfileEditorModel::draft() const
{
    return ControlProfile(profile_.id(), profile_.name(), mouse_, layout_, appearance_, sounds_, gamepad_);
}

void ControlProfileEditorModel::setMouse(const MouseSettings::Changes& changes)
{
    if (!editable())
        return;
    mouse_ = mouse_.copyWith(changes);
    Q_EMIT draftChanged();
}

void ControlProfileEditorModel::setGamepad(const GamepadPreferences::Changes& changes)
{
    if (!editable())
        return;
    gamepad_ = gamepad_.copyWith(changes);
    Q_EMIT draftChanged();
}

void ControlProfileEditorModel::setPointerSpeed(double value)
{
    setMouse({.pointerSpeed = gridValue(value, kSpeedFrom, kSpeedTo, kSpeedDivisions)});
}

void ControlProfileEditorModel::setScrollSpeed(double value)
{
    setMouse({.scrollSpeed = gridValue(value, kSpeedFrom, kSpeedTo, kSpeedDivisions)});
}

void ControlProfileEditorModel::setReverseScroll(bool value)
{
    setMouse({.reverseScroll = value});
}

void ControlProfileEditorModel::setMouseShortcut(const QString& side, const QStringList& keys)
{
    if (side != QStringLiteral("back") && side != QStringLiteral("forward"))
        return;
    MouseSettings::Shortcuts shortcuts = mouse_.shortcuts();
    if (keys.isEmpty())
        shortcuts.erase(side.toStdString());
    else
        shortcuts.insert_or_assign(side.toStdString(), *chordFromKeys(keys));
    setMouse({.shortcuts = std::move(shortcuts)});
}

void ControlProfileEditorModel::setLayout(int value)
{
    if (!editable() || value < 0 || value >= static_cast<int>(kTextKeyboardLayouts.size()))
        return;
    layout_ = kTextKeyboardLayouts[static_cast<std::size_t>(value)];
    Q_EMIT draftChanged();
}

void ControlProfileEditorModel::setAppearance(int value)
{
    if (!editable() || value < 0 || value >= static_cast<int>(kKeyboardAppearances.size()))
        return;
    appearance_ = kKeyboardAppearances[static_cast<std::size_t>(value)];
    Q_EMIT draftChanged();
}

void ControlProfileEditorModel::setMouseSound(const QString& name)
{
    const auto sound = controlSoundFromName(name.toStdString());
    if (!editable() || !sound || *sound == ControlSound::mechanical)
        return;
    sounds_ = sounds_.copyWith(*sound);
    Q_EMIT draftChanged();
}

void ControlProfileEditorModel::setKeyboardSound(const QString& name)
{
    const auto sound = controlSoundFromName(name.toStdString());
    if (!editable() || !sound || *sound == ControlSound::crisp)
        return;
    sounds_ = sounds_.copyWith(std::nullopt, *sound);
    Q_EMIT draftChanged();
}

void ControlProfileEditorModel::setVolume(bool mouse, double value)
{
    if (!editable())
        return;
    const double volume = gridValue(value, 0.0, 1.0, kVolumeDivisions);
    sounds_ = mouse ? sounds_.copyWith(std::nullopt, std::nullopt, volume)
                    : sounds_.copyWith(std::nullopt, std::nullopt, std::nullopt, volume);
    Q_EMIT draftChanged();
}

void ControlProfileEditorModel::setSkin(int value)
{
    if (value >= 0 && value < static_cast<int>(kPadSkins.size()))
        setGamepad({.skin = kPadSkins[static_cast<std::size_t>(value)]});
}

void ControlProfileEditorModel::setLegend(int value)
{
    if (value >= 0 && value < static_cast<int>(kPadLegends.size()))
        setGamepad({.legend = kPadLegends[static_cast<std::size_t>(value)]});
}

void ControlProfileEditorModel::setDeadZone(double value)
{
    setGamepad({.deadZone = gridValue(value, 0.0, kDeadZoneTo, kDeadZoneDivisions)});
}

void ControlProfileEditorModel::setSensitivity(double value)
{
    setGamepad({.sensitivity = gridValue(value, GamepadPreferences::kMinSensitivity,
                                         GamepadPreferences::kMaxSensitivity, kSensitivityDivisions)});
}

void ControlProfileEditorModel::setInvertLeftY(bool value)
{
    setGamepad({.invertLeftY = value});
}

void ControlProfileEditorModel::setInvertRightY(bool value)
{
    setGamepad({.invertRightY = value});
}

void ControlProfileEditorModel::resetAnalog()
{
    setGamepad({.sensitivity = 1.0, .invertLeftY = false, .invertRightY = false});
}

void ControlProfileEditorModel::setTouchFeedback(bool value)
{
    setGamepad({.touchFeedback = value});
}

void ControlProfileEditorModel::setGameFeedback(bool value)
{
    setGamepad({.gameFeedback = value});
}

void ControlProfileEditorModel::setFeedbackStrength(double value)
{
    setGamepad({.feedbackStrength = gridValue(value, GamepadPreferences::kMinFeedbackStrength,
                                              GamepadPreferences::kMaxFeedbackStrength, kStrengthDivisions)});
}

GamepadMappingModel* ControlProfileEditorModel::newButtonMapping()
{
    return keptByEditor(new GamepadMappingModel(gamepad_.buttonMapping(), this));
}

void ControlProfileEditorModel::takeButtonMapping(GamepadMappingModel* page)
{
    if (!page || page->parent() != this)
        return;
    setGamepad({.buttonMapping = page->draft()});
}

GamepadKeyboardMappingModel* ControlProfileEditorModel::newKeyboardMapping()
{
    return keptByEditor(new GamepadKeyboardMappingModel(gamepad_.keyboardMapping(), this));
}

void ControlProfileEditorModel::takeKeyboardMapping(GamepadKeyboardMappingModel* page)
{
    if (!page || page->parent() != this)
        return;
    setGamepad({.keyboardMapping = page->draft()});
}

ControlProfileSummaryModel* ControlProfileEditorModel::newDetails()
{
    return keptByEditor(new ControlProfileSummaryModel(draft(), baseline_.value_or(profile_), this));
}

void ControlProfileEditorModel::save(bool copy)
{
    if (saving_ || covered_ || !shown_)
        return;
    const SaveCallback& callback = copy ? onSaveCopy_ : onSave_;
    if (!callback)
        return;
    saving_ = true;
    message_.clear();
    Q_EMIT stateChanged();
    // Started here and left to run: it holds a guarded pointer to the editor.
    auto running = runSave(QPointer<ControlProfileEditorModel>(this), callback, draft());
    (void)running;
}

QCoro::Task<void> ControlProfileEditorModel::runSave(QPointer<ControlProfileEditorModel> self, SaveCallback callback,
                                                     ControlProfile draft)
{
    std::optional<ControlProfile> stored;
    bool conflict = false;
    try {
        auto saving = callback(std::move(draft));
        stored = co_await std::move(saving);
    } catch (const ControlProfileConflict&) {
        conflict = true;
    } catch (...) {
    }
    if (!self || !self->shown_)
        co_return;
    self->saving_ = false;
    if (stored) {
        self->allowPop_ = true;
        self->result_ = std::move(stored);
        Q_EMIT self->stateChanged();
        Q_EMIT self->closeRequested();
        co_return;
    }
    if (conflict) {
        self->conflict_ = true;
        self->message_ = QStringLiteral("Profil listesi başka bir işlemde değişti. Taslağınız korunuyor; kopya "
                                        "kaydedebilir veya çıkıp güncel profili yeniden açabilirsiniz.");
    } else {
        self->message_ = QStringLiteral("Profil kaydedilemedi. Taslağınız korunuyor; yeniden deneyin.");
    }
    Q_EMIT self->stateChanged();
    Q_EMIT self->revealResult();
}

void ControlProfileEditorModel::leave()
{
    if (saving_ || leaving_)
        return;
    leaving_ = true;
    if (!dirty()) {
        finishLeave();
        return;
    }
    discardAsked_ = true;
    Q_EMIT stateChanged();
}

void ControlProfileEditorModel::answerDiscard(bool leaveWithoutSaving)
{
    if (!discardAsked_)
        return;
    discardAsked_ = false;
    if (!leaveWithoutSaving || !shown_) {
        leaving_ = false;
        Q_EMIT stateChanged();
        return;
    }
    finishLeave();
}

void ControlProfileEditorModel::finishLeave()
{
    allowPop_ = true;
    leaving_ = false;
    Q_EMIT stateChanged();
    Q_EMIT closeRequested();
}

bool ControlProfileEditorModel::requestClose()
{
    if (allowPop_ || (!dirty() && !saving_))
        return true;
    if (!saving_)
        leave();
    return false;
}

void ControlProfileEditorModel::preview(bool mouse)
{
    const ControlSound sound = mouse ? sounds_.mouse() : sounds_.keyboard();
    const double volume = mouse ? sounds_.mouseVolume() : sounds_.keyboardVolume();
    if (saving_ || sound == ControlSound::silent || volume == 0.0 || !player_)
        return;
    const auto identifier = controlSoundIdentifier(mouse, sound);
    if (!identifier)
        return;
    auto running = runPreview(QPointer<ControlProfileEditorModel>(this), player_, *identifier, volume);
    (void)running;
}

QCoro::Task<void> ControlProfileEditorModel::runPreview(QPointer<ControlProfileEditorModel> self,
                                                        WindowsControlSoundPlayer* player, QString identifier,
                                                        double volume)
{
    bool played = false;
    try {
        auto playing = playControlSound(*player, identifier, volume);
        played = co_await std::move(playing);
    } catch (...) {
        played = false;
    }
    if (!self || !self->shown_)
        co_return;
    self->previewStatus_ = played ? QStringLiteral("Ses önizlemesi başlatıldı.")
                                  : QStringLiteral("Ses önizlemesi çalınamadı. Seçiminizi yine kaydedebilirsiniz.");
    Q_EMIT self->stateChanged();
}

void ControlProfileEditorModel::detach()
{
    shown_ = false;
    discardAsked_ = false;
}

} // namespace quenlo::ui
