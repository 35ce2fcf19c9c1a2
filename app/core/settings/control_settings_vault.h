#pragma once
// The control-settings vault of one account. Five settings keys (mouse, keyboard layout, keyboard
// appearance, sounds, game controller) live under their own keys until a control profile is
// applied; from then on they live in one combined record {"v":1,"values":{key: text or null}}
// under P.controlSettings.H, where null marks a deleted setting and an absent member falls back
// to the separate key. Writes, deletes, apply and erase of the record run one after another
// through the vault class's serial queue; reads are not queued. Keys outside the five pass
// straight to the encrypted store.
#include "core/storage/session_vault.h"

#include <array>
#include <string>

namespace quenlo {

class ControlProfile;

class ControlSettingsVault final : public SessionVault {
public:
    // Longest combined record that is read (characters, UTF-16 code units).
    static constexpr std::size_t kRecordLimit = 8192;

    ControlSettingsVault(EncryptedStore& store, std::string accountScope, std::string uid);

    QCoro::Task<std::optional<std::string>> read(std::string key) override;
    QCoro::Task<void> write(std::string key, std::string text) override;
    QCoro::Task<void> remove(std::string key) override;
    StorageScope& storageScope() override { return store_->storageScope(); }

    // Writes the five settings of the profile as one fresh combined record (after checking that
    // the current record, if any, is readable): the mouse and game-controller record texts, the
    // keyboard layout {"v":1,"layout"}, the keyboard appearance {"v":1,"theme"} and the sounds.
    // The separate keys stay as they are.
    QCoro::Task<void> apply(const ControlProfile& profile);
    // Removes the combined record.
    QCoro::Task<void> erase();

    // P.controlSettings.H
    const std::string& key() const { return recordKey_; }
    // P.mouse.H, P.keyboardLayout.H, P.keyboardAppearance.H, P.sounds.H, P.gamepad.H, in this order.
    const std::array<std::string, 5>& fields() const { return fields_; }
    bool isField(const std::string& key) const;

private:
    EncryptedStore* store_;
    std::string recordKey_;
    std::array<std::string, 5> fields_;
};

} // namespace quenlo
