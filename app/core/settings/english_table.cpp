#include "core/settings/english_table.h"

#include <QRegularExpression>

#include <array>

namespace quenlo {

namespace {

// Application shell: language, exit, account page.
constexpr EnglishEntry kApplicationEntries[] = {
    {"Dil", "Language"},
    {"Türkçe", "Türkçe"},
    {"English", "English"},
    {"Sistem dili", "System language"},
    {"Dil kaydedilemedi. Önceki dil korunuyor.", "Could not save the language. The previous language is retained."},
    {"Çıkış temizliği tamamlanamadı. Bağlantılar durduruldu; çıkışı yeniden deneyin.",
     "Exit cleanup could not finish. Connections have been stopped; try exiting again."},
    {"Google ile devam et", "Continue with Google"},
    {"Kayıtlı oturum kontrol ediliyor…", "Checking saved session…"},
    {"Yeniden göndermek için 60 saniye bekleyin.", "Wait 60 seconds before sending again."},
    // Account page.
    {"Beni hatırla", "Remember me"},
    {"Google hesabı bağlandı; güvenli oturum kaydı yenilenemedi. Sonraki açılışta yeniden giriş gerekebilir.",
     "Google account linked, but the secure session could not be updated. You may need to sign in again next time."},
    {"Kaydı unut ve giriş yap", "Forget session and sign in"},
    {"Hesap oluştur", "Create account"},
    {"Giriş yap", "Sign in"},
    {"E-postanı doğrula", "Verify your email"},
    {"Telefonun kontrolü sende", "Your phone, your controls"},
    {"V1.0 geliştirme sürümü • Windows ve Android", "V1.0 development version • Windows and Android"},
    {"İşlem sürüyor", "Working"},
    {"Güvenilen cihazlarla çevrimdışı kullan", "Use trusted devices offline"},
    {"Kayıtlı oturumu yeniden dene", "Retry saved session"},
    {"Geçerli bir e-posta adresi girin.", "Enter a valid email address."},
    {"E-posta", "Email"},
    {"Şifre", "Password"},
    {"Şifreyi gizle", "Hide password"},
    {"Şifreyi göster", "Show password"},
    {"Şifrenizi girin.", "Enter your password."},
    {"En az 12 karakter kullanın.", "Use at least 12 characters."},
    {"Şifre tekrar", "Confirm password"},
    {"Şifreler eşleşmiyor.", "Passwords do not match."},
    {"Bu sürümün geliştirme ve test için olduğunu anlıyorum.",
     "I understand that this version is for development and testing."},
    {"Hesap bilgileri yapılandırılan Firebase projesine iletilir. Yayın için kullanım koşulları ve gizlilik metni "
     "ayrıca tamamlanacak.",
     "Account details are sent to the configured Firebase project. Terms and privacy information must be completed "
     "before release."},
    {"Bu cihazda oturumumu açık tut. Parolam kaydedilmez.",
     "Keep me signed in on this device. My password is not saved."},
    {"Şifremi unuttum", "Forgot password"},
    {"Google ile devam", "Continue with Google"},
    {"Google ile devam • hazırlanıyor", "Continue with Google • coming later"},
    {"Google girişini iptal et", "Cancel Google sign-in"},
    {"Hesabım var • Giriş yap", "Already registered • Sign in"},
    {"Hesabın yok mu? Kayıt ol", "No account? Sign up"},
    {"E-postanızdaki bağlantıyı açın. Doğrulama tamamlanmadan cihaz eşleştirilemez.",
     "Open the link in your email. Devices cannot be paired until verification is complete."},
    {"Doğruladım • Kontrol et", "I verified • Check"},
    {"Giriş ekranına dön", "Back to sign-in"},
    {"İşlem tamamlanamadı. Yeniden deneyin.", "Could not complete the operation. Please try again."},
    {"Geliştirme sürümü açıklamasını onaylayın.", "Confirm the development version notice."},
    {"Doğrulama bağlantısı gönderildi.", "Verification link sent."},
    {"Önce e-posta adresinizi girin.", "Enter your email address first."},
    {"Uygun bir hesap varsa şifre sıfırlama bağlantısı gönderildi.",
     "If an eligible account exists, a password reset link has been sent."},
    {"Kayıtlı oturum açılamadı. İnternet bağlantısını kontrol edip yeniden deneyin veya giriş yapın.",
     "Could not restore your saved session. Check your internet connection and retry, or sign in."},
    {"Kayıtlı oturum kaldırılamadı. Yeniden deneyin.",
     "Could not remove the saved session. Please try again."},
    {"Onayla ve devam et", "Confirm and continue"},
    {"Çıkış tamamlanamadı", "Could not sign out"},
    {"Bu cihazdaki güvenli oturum kaydı silinemedi. Yeniden çıkış yapmayı deneyin.",
     "The secure session record on this device could not be deleted. Please try signing out again."},
    {"Tamam", "OK"},
    {"Oturum sona erdi. Yeniden giriş yapın.", "Your session expired. Sign in again."},
    {"Çıkış yap", "Sign out"},
    {"Hesap doğrulandı", "Account verified"},
    {"Çevrimdışı hesap", "Offline account"},
};

// Workspace: host panel, pairing, trust, files, screen sharing.
constexpr EnglishEntry kWorkspaceEntries[] = {
    {"Bu bilgisayar: {name}", "This computer: {name}"},
    {"Son doğrulamanın geçerliliği: {value1}.{value2}.{value3}",
     "Last verification valid until: {value3}-{value2}-{value1}"},
    {"{value1} bayt", "{value1} bytes"},
    {"Ekran paylaşımı başlatılamadı ({code}). Ekranı yeniden seçin; devam ederse bu hata kodunu bildirin.",
     "Screen sharing could not start ({code}). Select the screen again; report this code if the problem continues."},
    // The workspace screen: app bar, account block, host panel.
    {"Bilgisayar kontrol paneli", "Computer control panel"},
    {"Tüm bağlantıları kapat", "Close all connections"},
    {"Ayarlar", "Settings"},
    {"Profili düzenle", "Edit profile"},
    {"Çevrimdışı mod • yalnız önceden güvenilen cihazlar", "Offline mode • previously trusted devices only"},
    {"Bulut eşitlemesi ve hesap işlemleri için çevrimiçi oturum açın.",
     "Sign in online to sync with the cloud and manage your account."},
    {"Çevrimiçi oturumu yeniden dene", "Retry online session"},
    {"Geliştirme sürümü {value1} • LAN fare/klavye • Gamepad için ücretsiz vJoy gerekir; oyun ve fiziksel cihaz "
     "kabulü bekler.",
     "Development version {value1} • LAN mouse/keyboard • Gamepad requires free vJoy; game and physical device "
     "acceptance pending."},
    {"Güvenilen telefonlar", "Trusted phones"},
    {"Aynı yerel ağdaki telefonu bağlamak için dinleyiciyi başlatın. Her telefon için bilgisayarda ayrıca onay "
     "verilir.",
     "Start the listener to connect a phone on the same local network. Each phone requires separate computer "
     "approval."},
    {"Ücretsiz vJoy gamepad çıkışı", "Free vJoy gamepad output"},
    {"DirectInput • Dört vJoy aygıtını önceden yapılandırın. XInput gerektiren oyunlar ayrıca doğrulanmalıdır.",
     "DirectInput • Configure four vJoy devices in advance. Games requiring XInput need separate verification."},
    {"Farklı hesaplardan oyun misafiri kabul et", "Accept game guests from other accounts"},
    {"Telefon bağlantısını aç", "Open phone connection"},
    {"Telefon hatırlanamadı. Bu bağlantı yalnız mevcut oturum onayıyla sürer.",
     "Could not remember the phone. This connection continues with approval for this session only."},
    {"Deneysel Bluetooth QR kodu oluştur", "Create experimental Bluetooth QR code"},
    {"Farklı internet ağları için aktarım QR kodu oluşturun. Aşağıdaki yerel ağ QR kodu diğer ağlardan "
     "erişilemez.",
     "Create a relay QR code for different internet networks. The local network QR code below cannot be reached "
     "from other networks."},
    {"Deneysel aktarım QR kodu oluştur", "Create experimental relay QR code"},
    {"Telefon kontrolü duraklatıldı. Bağlantılar açık kalır; devam ettirdikten sonra telefonda kontrolü yeniden "
     "etkinleştirin.",
     "Phone controls are paused. Connections remain open; after resuming, enable controls again on the phone."},
    {"Yerel ağ dinleyicisi açık • Port {value1}", "Local network listener open • Port {value1}"},
    {"Yerel IPv4 adresi bulunamadı. Wi-Fi/Ethernet bağlantınızı kontrol edin.",
     "No local IPv4 address found. Check your Wi-Fi/Ethernet connection."},
    {"Telefonda bu bilgisayarı doğrula", "Verify this computer on your phone"},
    {"Sertifika parmak izi (SHA-256)", "Certificate fingerprint (SHA-256)"},
    {"Parmak izini kopyala", "Copy fingerprint"},
    {"Kod iki dakika ve tek telefon için geçerli. Bilgisayar adı tek başına kimlik doğrulamaz.",
     "The code is valid for two minutes and one phone. A computer name alone does not verify its identity."},
    {"Yeni kod oluştur", "Create new code"},
    {"Telefonun bağlantısını kes", "Disconnect phone"},
    {"Henüz bağlı telefon yok.", "No phones connected yet."},
    {"İki cihaz da birbirini hatırlıyor.", "Both devices remember each other."},
    // Screen sharing: the share and control cards, the phone card's button, the flows' messages.
    {"Ekran hazırlığı kapatılamadı.", "Screen preparation could not be closed."},
    {"Tekrar dene", "Try again"},
    {"Ekran paylaşımı kapatılıyor…", "Stopping screen sharing…"},
    {"Ekran paylaşımı açık", "Screen sharing is on"},
    {"Görüntü hazırlanıyor…", "Preparing video…"},
    {"Seçtiğiniz ekran telefona gönderiliyor.", "Your selected screen is being sent to the phone."},
    {"Ekranı bu telefonla paylaş", "Share screen with this phone"},
    {"Görüntü paylaşımı başlatılamadı. Aynı yerel ağda olduğunuzu ve telefonda uzak masaüstü ekranının açık "
     "olduğunu kontrol edin.",
     "Screen sharing could not start. Check that both devices use the same local network and Remote Desktop is "
     "open on the phone."},
    {"Görüntü paylaşımı açılamadı. Yeniden deneyin.", "Screen sharing could not start. Please try again."},
    {"Görüntü kaynakları kapatılamadı. Durdur düğmesiyle yeniden deneyin.",
     "Video resources could not be closed. Select Stop to try again."},
    {"Kontrol izni verilemedi. Güncel görüntüyü ve etkin kontrol oturumlarını kontrol edin.",
     "Could not allow control. Check the current image and active control sessions."},
    // The screen picker.
    {"Paylaşılacak ekranı seçin", "Choose a screen to share"},
    {"Seçtiğiniz ekran telefonda görünecek. Bu adım fare veya klavye kontrol izni vermez.",
     "The selected screen will appear on the phone. This does not grant mouse or keyboard control."},
    {"Paylaşılabilecek ekran bulunamadı.", "No screen is available to share."},
    {"Görüntü kalitesi", "Image quality"},
    {"Tasarruf", "Data saver"},
    {"Dengeli", "Balanced"},
    {"Ayrıntılı", "High detail"},
    {"Daha az veri, daha düşük akıcılık", "Less data, less fluid motion"},
    {"Günlük kullanım için dengeli görüntü", "Balanced image for everyday use"},
    {"Daha net görüntü, daha fazla veri", "Sharper image, more data"},
    // The control card and its question.
    {"Fare ve klavye kontrolü", "Mouse and keyboard control"},
    {"Kontrol kapatılıyor…", "Closing control…"},
    {"Telefon kontrolü açık", "Phone control is enabled"},
    {"Ekran paylaşımı üzerinden kontrol açık", "Control is on through the screen share"},
    {"Görüntüleme izninden ayrı olarak kontrol izni verebilirsiniz.",
     "You can allow control separately from screen viewing."},
    {"Kontrol için güncel görüntü ve boş bir masaüstü kontrolü gerekiyor.",
     "Control requires a current image and no other active desktop controller."},
    {"Kontrolü durdur", "Stop controls"},
    {"Kontrol durdu: telefondaki görüntü artık güncel değil.", "Control ended: the image on the phone is no longer current."},
    {"Kontrol durdu: telefonun kontrol bağlantısı kesildi.", "Control ended: the phone's control connection was lost."},
    {"Kontrol durdu: paylaşılan ekran değişti.", "Control ended: the shared screen changed."},
    {"Kontrol durdu: izin süresi doldu.", "Control ended: the permission's time ran out."},
    {"Kontrol durdu: telefondan gelen giriş uygulanamadı.", "Control ended: an input from the phone could not be applied."},
    {"Kontrol durdu: telefon kontrolü bıraktı.", "Control ended: the phone gave control back."},
    {"Kontrol izni ver", "Allow control"},
    {"Telefon kontrolüne izin verilsin mi?", "Allow phone control?"},
    {"Görüntüyü izleyen telefon, seçili ekranda fare ve klavyeyi kullanabilecek. Kontrolü buradan "
     "durdurabilirsiniz.",
     "The phone viewing this screen will be able to use the mouse and keyboard. You can stop control here."},
    {"Kontrole izin ver", "Allow control"},
    // The workspace's pages and their notices.
    {"Güvenilen cihazlar açılamadı. Yeniden deneyin.", "Could not open trusted devices. Please try again."},
    {"Kontrol profilleri açılamadı. Ayarlar değiştirilmedi.",
     "Could not open control profiles. Settings were not changed."},
    {"{value1} uygulandı. Kontrolü yeniden etkinleştirin.", "{value1} applied. Enable controls again."},
    {"Telefon kontrolü güvenle duraklatılamadı. Panelden durdurup yeniden deneyin.",
     "Phone control could not be paused safely. Stop it from the panel and try again."},
    {"İndirme sayfasını açmadan önce kontrol duraklatılsın mı?", "Pause control before opening the download page?"},
    {"Telefon kontrolü etkin. Devam ederseniz basılı girişler bırakılır ve bağlantılar duraklatılır. Dönüşte "
     "kontrol kendiliğinden başlamaz.",
     "Phone control is active. Continuing releases held inputs and pauses connections. Control will not resume "
     "automatically when you return."},
    {"Duraklat ve aç", "Pause and open"},
    // The workspace's messages and notices.
    {"Aktarım sunucusu yapılandırması geçersiz.", "Invalid relay server configuration."},
    {"Önceki kontrol henüz kapatılamadı. Temizleme tamamlandıktan sonra yeniden deneyin.",
     "The previous control session has not finished closing. Try again after cleanup completes."},
    {"Dinleyici başlatılamadı. Hesap bağlantısını ve 41435 numaralı portu kontrol edin.",
     "Could not start the listener. Check the account connection and port 41435."},
    {"Bilgisayar bağlantı kimliği okunamadı. Ayarlar bölümünden bağlantı kimliğini yenileyebilirsiniz. Mevcut kayıt "
     "değiştirilmedi.",
     "Could not read the computer's connection identity. You can reset it in Settings. The existing record was not "
     "changed."},
    {"Kalıcı bilgisayar etiketi yüklenemedi. Bu oturum adres ve parmak iziyle kullanılabilir; Ayarlar bölümünden "
     "bilgisayar etiketini sıfırlayabilirsiniz.",
     "Could not load the persistent computer label. This session can use the address and fingerprint; reset the "
     "computer label in Settings if needed."},
    {"Bağlantı sertifikası yenilendi. Telefonlarda güncel QR ile yeniden eşleştirin.",
     "Connection certificate renewed. Pair phones again using the current QR code."},
    {"Çıkış tamamlanamadı. Yeniden deneyin.", "Could not finish signing out. Please try again."},
    {"Aktarım daveti hazırlanamadı. Hesabı ve sunucu bağlantısını kontrol edin.",
     "Could not prepare the relay invitation. Check your account and server connection."},
    {"Bluetooth daveti oluşturulamadı.", "Could not create a Bluetooth invitation."},
    {"Yeni telefon eşleştirmek için açık işlem veya ayar ekranını önce tamamlayın.",
     "Finish the open operation or settings screen before pairing a new phone."},
    {"Telefon bağlantısı açılamadı. Paneldeki açıklamayı kontrol edin.",
     "Phone connection could not be opened. Check the explanation in the panel."},
};

// Control profiles, profile editor, mapping pages.
constexpr EnglishEntry kControlEntries[] = {
    {"Masada kalibre et", "Calibrate on desk"},
    // Profiles screen.
    {"Kontrol profilleri", "Control profiles"},
    {"Mevcut ayarlardan profil oluştur", "Create profile from current settings"},
    {"Profil adı ara", "Search profile name"},
    {"Profil aramasını temizle", "Clear profile search"},
    {"Profil sıralaması", "Profile sort order"},
    {"Kaydedilme sırası", "Order saved"},
    {"Ada göre A–Z", "Name A–Z"},
    {"{value1} / {value2} profil", "{value1} / {value2} profiles"},
    {"Bu aramaya uygun profil yok.", "No profiles match this search."},
    {"Aramayı temizle", "Clear search"},
    {"Yeniden yükle", "Reload"},
    {"Henüz kontrol profili yok.", "No control profiles yet."},
    {"Profil seçenekleri", "Profile options"},
    {"Ayarları düzenle", "Edit settings"},
    {"Ayarları incele", "Review settings"},
    {"Adı değiştir", "Rename"},
    {"Mevcut ayarlarla güncelle", "Update with current settings"},
    {"Profili sil", "Delete profile"},
    {"Profil silmek uygulanmış ayarları geri almaz. En fazla 20 profil kaydedebilirsiniz.",
     "Deleting a profile does not undo settings already applied. You can save up to 20 profiles."},
    {"Profil adı", "Profile name"},
    {"Örn. Oyun veya Ofis", "e.g. Gaming or Office"},
    {"Vazgeç", "Cancel"},
    {"Kaydet", "Save"},
    {"Profiller okunamadı. Mevcut kayıtlar değiştirilmedi.", "Could not read profiles. Existing records were not changed."},
    {"Profiller başka bir işlemde değişti. Yeniden yükleyin.", "Profiles changed in another operation. Reload them."},
    {"Kaydedilemedi. Adın benzersiz olduğunu kontrol edin ve yeniden deneyin.",
     "Could not save. Check that the name is unique and try again."},
    {"Ad boş olamaz, en fazla 32 karakter olmalı ve başka bir profille aynı olmamalı.",
     "Use a unique, non-empty name of up to 32 characters."},
    {"“{value1}” güncellensin mi?", "Update “{value1}”?"},
    {"Bu profilin kayıtlı ayarları, bu ekran açılırken kullanılan fare, klavye, ses ve gamepad ayarlarıyla değiştirilecek. "
     "Profil adı korunur. Ayarlar uygulanmaz ve kontrol etkinleştirilmez.",
     "Replace this profile's saved settings with the mouse, keyboard, audio and gamepad settings in use when this "
     "screen opened. The profile name is retained. Settings are not applied and controls are not enabled."},
    {"Güncelle", "Update"},
    {"Profil güncellendi. Uygulamak için listeden seçin.", "Profile updated. Select it from the list to apply it."},
    {"Profil silinsin mi?", "Delete profile?"},
    {"Sil", "Delete"},
    {"Geri", "Back"},
    // Profile editor.
    {"Profil ayarlarını düzenle", "Edit profile settings"},
    {"Değişiklikleri incele", "Review changes"},
    {"İptal", "Cancel"},
    {"Profili kaydet", "Save profile"},
    {"Kaydediliyor…", "Saving…"},
    {"Kaydetmek etkin kontrol ayarlarını değiştirmez. Telefonda profili ayrıca uygulayın.",
     "Saving does not change active control settings. Apply the profile separately on your phone."},
    {"Taslağı kopya olarak kaydet", "Save draft as a copy"},
    {"Profil kaydedilemedi. Taslağınız korunuyor; yeniden deneyin.",
     "Could not save the profile. Your draft is retained; please try again."},
    {"Değişiklikler kaydedilmedi", "Changes not saved"},
    {"Taslak ayarları bırakıp çıkmak istiyor musunuz?", "Leave without saving the settings draft?"},
    {"Düzenlemeye dön", "Keep editing"},
    {"Kaydetmeden çık", "Leave without saving"},
    {"İmleç hızı", "Pointer speed"},
    {"Kaydırma hızı", "Scroll speed"},
    {"Kaydırma yönünü ters çevir", "Reverse scroll direction"},
    {"Yan düğme 1 (Geri)", "Side button 1 (Back)"},
    {"Yan düğme 2 (İleri)", "Side button 2 (Forward)"},
    {"Varsayılan işlev", "Default action"},
    {"Klavye düzeni", "Keyboard layout"},
    {"Klavye görünümü", "Keyboard appearance"},
    {"Gamepad görünümü", "Gamepad appearance"},
    {"Gamepad tuş atamaları", "Gamepad button mapping"},
    {"Gamepad klavye atamaları", "Gamepad keyboard bindings"},
    {"Fare sesi", "Mouse sound"},
    {"Klavye sesi", "Keyboard sound"},
    {"Fare ses düzeyi", "Mouse sound volume"},
    {"Klavye ses düzeyi", "Keyboard sound volume"},
    {"Sesi dinle", "Preview sound"},
    {"Aksiyon etiketleri", "Action labels"},
    {"Görünüme göre", "Match appearance"},
    {"Numaralı 1–4", "Numbered 1–4"},
    {"Analog hassasiyeti", "Analog sensitivity"},
    {"Sol analog Y yönünü ters çevir", "Invert left analog Y axis"},
    {"Sağ analog Y yönünü ters çevir", "Invert right analog Y axis"},
    {"Analog hassasiyetini ve yönleri sıfırla", "Reset analog sensitivity and directions"},
    {"Yerel dokunuş titreşimi", "Local touch feedback"},
    {"Android sistem ayarları izin verirse tuş ve tetik dokunuşunda kısa titreşim verir. Oyundan gelen titreşim değildir.",
     "Gives a short haptic on button and trigger touch when allowed by Android system settings. This is not feedback "
     "from a game."},
    {"Oyun titreşimi", "Game vibration"},
    {"Destekleyen oyunlardan gelen titreşimi telefona iletir. His, telefonun donanımına göre değişebilir.",
     "Sends feedback from supported games to the phone. The feel may vary with phone hardware."},
    {"Titreşim gücü: {value1}%", "Vibration strength: {value1}%"},
    // Choice labels.
    {"Türkçe Q", "Turkish Q"},
    {"Türkçe F", "Turkish F"},
    {"Koyu", "Dark"},
    {"Açık", "Light"},
    {"Yüksek kontrast", "High contrast"},
    {"Asimetrik", "Asymmetric"},
    {"Çift ton", "Two-tone"},
    {"Klasik", "Classic"},
    {"Sessiz", "Silent"},
    {"Yumuşak", "Soft"},
    {"Keskin", "Crisp"},
    {"Mekanik", "Mechanical"},
    // Chord picker, mapping pages, details.
    {"Bir tuş ve isterseniz yardımcı tuşlar seçin. Ayar sırasında bilgisayara giriş gönderilmez.",
     "Choose a key and optional modifiers. Configuration does not send input to the computer."},
    {"Ana tuş", "Main key"},
    {"Yalnız yardımcı tuşlar", "Modifiers only"},
    {"İşlevi hedef uygulama belirler. Komut veya makro çalıştırılmaz.",
     "The target app determines the action. No command or macro is run."},
    {"Uygula", "Apply"},
    {"En az bir tuş seçin.", "Choose at least one key."},
    {"Bu sistem kombinasyonu atanamaz.", "This system combination cannot be assigned."},
    {"En fazla dört tuş seçin. AltGr, Ctrl veya Alt ile birlikte seçilemez.",
     "Choose up to four keys. AltGr cannot be combined with Ctrl or Alt."},
    {"Ekrandaki düğmenin bilgisayarda hangi gamepad tuşuna karşılık geleceğini seçin. Analoglar ve tetikler değişmez.",
     "Choose which gamepad button each on-screen button sends to the computer. Sticks and triggers are unchanged."},
    {"Devre dışı", "Disabled"},
    {"Varsayılan atamaları kullan", "Use default mappings"},
    {"Atamaları uygula", "Apply mappings"},
    {"Atanan düğme gamepad komutu yerine klavye üretir. Bilgisayar klavyesini aynı anda bir telefon kullanabilir. Oyun "
     "misafirlerinde kullanılamaz.",
     "Assigned buttons produce keyboard input instead of gamepad commands. One phone can control the computer "
     "keyboard at a time. Unavailable to game guests."},
    {"Klavye atamalarını temizle", "Clear keyboard bindings"},
    {"Gamepad düğmesi", "Gamepad button"},
    {"Yön yukarı", "D-pad up"},
    {"Yön aşağı", "D-pad down"},
    {"Yön sol", "D-pad left"},
    {"Yön sağ", "D-pad right"},
    {"Menü düğmesi", "Menu button"},
    {"Görünüm düğmesi", "View button"},
    {"Sol analog basma (L3)", "Left stick press (L3)"},
    {"Sağ analog basma (R3)", "Right stick press (R3)"},
    {"Sol omuz düğmesi", "Left shoulder button"},
    {"Sağ omuz düğmesi", "Right shoulder button"},
    {"A / Çarpı / 1", "A / Cross / 1"},
    {"B / Daire / 2", "B / Circle / 2"},
    {"X / Kare / 3", "X / Square / 3"},
    {"Y / Üçgen / 4", "Y / Triangle / 4"},
    {"Profil ayrıntıları", "Profile details"},
    {"Kayıtlı ayarlar aşağıdadır. Farklı alanlarda mevcut değer de gösterilir. Bu ekran ayarları değiştirmez.",
     "Saved settings are shown below. Current values are also shown where they differ. This screen does not change "
     "settings."},
    {"Mevcut: {value1}", "Current: {value1}"},
    {"Kaydırma yönü", "Scroll direction"},
    {"Ters", "Reversed"},
    {"Normal", "Normal"},
    {"Analog ölü bölgesi", "Stick dead zone"},
    {"Varsayılan", "Default"},
};

// Settings, account, cloud and support screens. Keys already listed in an earlier group keep the
// earlier wording: "Masada kalibre et" reads "Calibrate on desk" everywhere.
constexpr EnglishEntry kSettingsEntries[] = {
    {"Açık tema", "Light theme"},
    {"Tema kaydedilemedi. Önceki tema korunuyor.", "Could not save the theme. The previous theme is retained."},
    {"Masada kalibre et", "Calibrate on the desk"},
    // Phone settings manager.
    {"Telefon ayarlarını yönet", "Manage phone settings"},
    {"Çevrimdışı • yalnız yerel kayıtlar ve taslaklar kullanılabilir.",
     "Offline • only local records and drafts are available."},
    {"Bozuk yerel kaydı sıfırla", "Reset unreadable local record"},
    {"Henüz eşitlenmiş telefon kaydı yok.", "No synced phones yet."},
    {"Cihaz etiketi: {value1}", "Device ID: {value1}"},
    {"Son eşitlenen düzen: {value1}", "Last synced layout: {value1}"},
    {"Öneri bekliyor • {value1}", "Proposal pending • {value1}"},
    {"Bu bilgisayarda taslak var • eşitleme bekliyor", "This computer has a draft • waiting to sync"},
    {"Hedef telefon ayarlarını düzenle", "Edit target phone settings"},
    {"Bekleyen öneriyi gönder", "Send pending proposal"},
    {"Yerel taslağı bırak", "Discard local draft"},
    {"Telefon listesi yenilendi. Gösterilenler son eşitlenen ayarlardır.",
     "Phone list refreshed. The latest synced settings are shown."},
    {"Yerel kayıt yenilendi. Gönderimler çevrimiçi oturumda yapılır.",
     "Local records refreshed. Sending is available in an online session."},
    {"Bu bilgisayara kaydedildi; eşitleme bekliyor.", "Saved on this computer; waiting to sync."},
    {"Taslak kontrol profillerine kopya kaydedildi. Hedefe gönderilmedi.",
     "Draft saved as a copy in control profiles. It was not sent to the target."},
    {"Önceki öneri eşitlendi; daha yeni yerel taslak hâlâ bekliyor.",
     "The earlier proposal was synced; a newer local draft is still pending."},
    {"Yerel taslak bırakılsın mı?", "Discard local draft?"},
    {"Bu bilgisayardaki gönderilmemiş ayar taslağı silinir. Hesaba daha önce gönderilmiş öneriler korunur.",
     "The unsent settings draft on this computer will be deleted. Proposals already sent to the account are "
     "retained."},
    {"Taslağı bırak", "Discard draft"},
    {"Yerel taslak bırakıldı.", "Local draft discarded."},
    {"Bozuk yerel kayıt sıfırlansın mı?", "Reset unreadable local record?"},
    {"Bu cihazdaki okunamayan telefon listesi ve gönderilmemiş taslaklar silinir. Hesaptaki telefon ayarları "
     "korunur.",
     "The unreadable phone list and unsent drafts on this device will be deleted. Phone settings in your account "
     "are retained."},
    {"Yerel kaydı sıfırla", "Reset local record"},
    // Profile editor (the local profile: nickname and photo).
    {"Fotoğraf seç", "Choose photo"},
    {"Fotoğrafı kaldır", "Remove photo"},
    {"Fotoğraf bu cihazda saklanır. Bulut eşitlemeyle aynı hesaptaki diğer cihazlara da aktarılabilir.",
     "The photo is stored on this device. Cloud sync can transfer it to other devices on the same account."},
    {"Takma ad", "Nickname"},
    {"Boş bırakırsanız cihaz adı kullanılır.", "Leave empty to use the device name."},
    {"Yeni bağlantılarda bilgisayarın cihaz listesinde bu adla görünürsünüz.",
     "New connections show this name in the computer's device list."},
    {"Güncel profili yükle", "Load latest profile"},
    {"Takma ad en fazla 32 karakter olabilir; harf, rakam, boşluk, nokta, tire ve alt çizgi kullanın.",
     "Use up to 32 characters for your nickname: letters, digits, spaces, dots, hyphens or underscores."},
    {"Bu cihazdaki profil kaydı okunamıyor. Sıfırlamadan yeni kayıt yazılmadı; taslağınız korunuyor.",
     "The profile record on this device is unreadable. No new record was written without a reset; your draft is "
     "retained."},
    {"Profil siz düzenlerken değişti. Taslağınız korunuyor; güncel kaydı yükleyip yeniden düzenleyin.",
     "The profile changed while you were editing. Your draft is retained; load the latest record and edit again."},
    {"Profil kaydedilemedi. Değişiklikler uygulanmadı.", "Could not save the profile. Changes were not applied."},
    {"Fotoğraf seçilemedi. Daha küçük bir görsel ile yeniden deneyin.",
     "Could not select the photo. Try a smaller image."},
    {"Güncel profil yüklensin mi?", "Load latest profile?"},
    {"Bu ekrandaki kaydedilmemiş taslak, güncel kayıtla değiştirilecek.",
     "The unsaved draft on this screen will be replaced with the latest saved record."},
    {"Güncel kaydı yükle", "Load latest record"},
    {"Güncel profil okunamadı. Taslağınız korunuyor.", "Could not read the latest profile. Your draft is retained."},
    {"Bozuk yerel profil sıfırlansın mı?", "Reset unreadable local profile?"},
    {"Bu cihazdaki okunamayan profil kaydı silinip boş bir kayıt oluşturulacak. Ekrandaki taslağınız ve buluttaki "
     "kopya korunur.",
     "The unreadable profile record on this device will be replaced with an empty record. Your on-screen draft and "
     "cloud copy are retained."},
    {"Yerel kayıt sıfırlandı. Taslağınızı kaydedebilir veya geri dönüp buluttaki profili alabilirsiniz.",
     "Local record reset. Save your draft, or go back and retrieve the cloud profile."},
    {"Kayıt artık okunabilir veya değişmiş. Güncel profili yükleyin.",
     "The record is readable now or has changed. Load the latest profile."},
    {"Yerel kayıt sıfırlanamadı. Taslağınız korunuyor.", "Could not reset the local record. Your draft is retained."},
};

// The Settings page, its confirmations, the start-up tile, the tray controls and the profile
// picture. The audio credits' body and the "Google" chip have no entry (shown as written).
constexpr EnglishEntry kSettingsPageEntries[] = {
    {"Genel görünüm", "Appearance"},
    {"Ayarları düzenlerken bağlı telefonların bağlantısı korunur. Kimlik yenileme ve hesap silme bağlantıları "
     "kapatır.",
     "Connected phones stay connected while you edit settings. Resetting identity or deleting the account closes "
     "connections."},
    {"Sistem teması", "System theme"},
    {"Koyu tema", "Dark theme"},
    {"Genel tema bu cihazdaki giriş ve kullanım ekranlarına uygulanır. Klavye tuş görünümü Keyboard bölümünden "
     "ayrıca değiştirilebilir.",
     "The general theme applies to sign-in and control screens on this device. Keyboard key appearance can be "
     "changed separately in the Keyboard section."},
    {"Windows başlangıcı", "Windows startup"},
    {"Sistem tepsisi", "System tray"},
    {"Kayıtlı tema okunamadı. Koyu tema kullanılıyor; yeniden seçim yapabilirsiniz.",
     "Could not read the saved theme. Using dark theme; you can select another theme."},
    {"Ses kayıtları ve lisanslar", "Audio recordings and licenses"},
    {"Gerçek fare ve mekanik klavye kayıtlarının kaynakları", "Sources of real mouse and mechanical keyboard recordings"},
    {"Uygulamanın kendi ürettiği sesler ve kaynak bilgisi", "The app's own generated sounds and where they come from"},
    {"QR, farklı ağ, Bluetooth ve gamepad adımları", "QR, different networks, Bluetooth and gamepad setup"},
    {"Sorun giderme ve güncellemeler", "Troubleshooting and updates"},
    {"Bağlantı çözümü, sürüm denetimi ve indirme bilgisi", "Connection help, version checks and download information"},
    {"Bulut eşitleme", "Cloud sync"},
    {"Profil ve kayıtlı kontrol profillerini diğer cihazlara aktar",
     "Transfer your profile and saved control profiles to other devices"},
    {"Hesap", "Account"},
    {"Bağlı giriş yöntemleri", "Linked sign-in methods"},
    {"E-posta ve şifre", "Email and password"},
    {"Google hesabı bağlı", "Google account linked"},
    {"Google hesabını bağla", "Link Google account"},
    {"Bu ekrandan bağlamak için onayınız ve şifreniz gerekir.",
     "Linking from this screen requires your consent and password."},
    {"Şifre yenileme e-postası", "Password reset email"},
    {"Hesabı silmek için mevcut şifrenizle yeniden doğrulama gerekir.",
     "Verify your current password again to delete the account."},
    {"Mevcut şifre", "Current password"},
    {"Hesabı silmek için {value1} hesabınızla yeniden doğrulama gerekir.",
     "Verify again with your {value1} account to delete the account."},
    {"Hesabı sil", "Delete account"},
    {"Bağlantı kimliğini yenile", "Reset connection identity"},
    {"Bu bilgisayar", "This computer"},
    {"Cihaz etiketi bilgisayar listelerini ayırır; sertifika veya giriş onayı değildir.",
     "The device label distinguishes computer entries; it is not a certificate or sign-in approval."},
    {"Bilgisayar etiketini yenile", "Reset computer label"},
    {"Bulut ekranı açılamadı. Yeniden deneyin.", "Could not open the cloud screen. Please try again."},
    {"Bağlantı kimliği kaldırıldı. Sonraki açılışta yeniden eşleştirin.",
     "Connection identity removed. Pair again the next time you open the app."},
    {"Bağlantı kimliği yenilenemedi. Yeniden deneyin.", "Could not reset the connection identity. Please try again."},
    {"Etiket kaydı kaldırıldı. Dinleyiciyi açtığınızda yeni etiket oluşacak.",
     "Label record removed. A new label will be created when you open the listener."},
    {"Bilgisayar etiketi yenilenemedi. Yeniden deneyin.", "Could not reset the computer label. Please try again."},
    {"Bağlantı kimliği yenilensin mi?", "Reset connection identity?"},
    {"Bilgisayarın TLS anahtarı silinir. Açık telefon bağlantıları kapatılır. Sonraki bağlantıda yeni QR veya parmak "
     "izi ile eşleştirme gerekir. Hesabınız ve kontrol profilleriniz korunur.",
     "The computer's TLS key will be deleted. Open phone connections will close. The next connection requires "
     "pairing with a new QR code or fingerprint. Your account and control profiles are retained."},
    {"Kimliği yenile", "Reset identity"},
    {"Bilgisayar etiketi yenilensin mi?", "Reset computer label?"},
    {"Sonraki dinleyici açılışında yeni bir etiket oluşur. Telefonlardaki eski bilgisayar kayıtları otomatik "
     "güncellenmez; yeniden kaydetmeniz gerekebilir. Hesabınız silinmez.",
     "A new label will be created the next time the listener opens. Old computer records on phones are not updated "
     "automatically; you may need to save them again. Your account is not deleted."},
    {"Etiketi yenile", "Reset label"},
    {"Şifre yenileme bağlantısı gönderilsin mi?", "Send a password reset link?"},
    {"Bağlantı {value1} adresine gönderilir. Şifreniz ancak e-postadaki adımı tamamladığınızda değişir.",
     "The link will be sent to {value1}. Your password changes only after you complete the email step."},
    {"Bağlantıyı gönder", "Send link"},
    {"Şifre yenileme isteği gönderildi. E-postanızı ve spam klasörünü kontrol edin. Şifreniz bağlantıdaki adımı "
     "tamamlayınca değişir.",
     "Password reset requested. Check your inbox and spam folder. Your password changes after you complete the link "
     "step."},
    {"Şifre yenileme isteği gönderilemedi. Yeniden deneyin.", "Password reset could not be requested. Try again."},
    {"Silme işlemi için mevcut şifrenizi girin.", "Enter your current password to delete the account."},
    {"Hesap kalıcı olarak silinsin mi?", "Permanently delete account?"},
    {"Bu işlem geri alınamaz. Hesabınız, bulut profiliniz, kayıtlı kontrol profilleriniz ve bulut kullanım "
     "kayıtlarınız silinir. Silme başlayınca bulut eşitlemesi durdurulur; bağlantı kesilirse silmeyi yeniden deneyin. "
     "Bu cihazdaki hesap verileri temizlenir ve bağlantılar kapatılır. Diğer cihazlardaki yerel veriler otomatik "
     "silinmez.",
     "This action cannot be undone. Your account, cloud profile, saved control profiles and cloud usage records will "
     "be deleted. Cloud sync stops when deletion starts; retry deletion if the connection is lost. Account data on "
     "this device is cleared and connections are closed. Local data on other devices is not deleted automatically."},
    {"Hesabımı kalıcı olarak sil", "Permanently delete my account"},
    {"Hesap silinemedi. Yeniden deneyin.", "Could not delete the account. Please try again."},
    {"Profil fotoğrafı", "Profile photo"},
    // Start with Windows.
    {"Windows oturumu açıldığında Quenlo’yu aç", "Open Quenlo when I sign in to Windows"},
    {"Bu Windows kullanıcısı için geçerlidir. Uygulamayı açar; telefon bağlantısını veya kontrolü kendiliğinden "
     "başlatmaz. Windows Başlangıç uygulamaları izni de gereklidir.",
     "Applies to this Windows user. Opens the app without automatically opening phone connections or enabling "
     "controls. Windows Startup apps permission is also required."},
    {"Başlangıçta farklı bir Quenlo kopyası kayıtlı.", "A different copy of Quenlo is registered at startup."},
    {"Başlangıç durumunu yenile", "Refresh startup status"},
    {"Başlangıç kaydı değiştirilsin mi?", "Replace startup entry?"},
    {"Quenlo başlangıç kaydı başka bir kopyaya veya ayara ait. Bu uygulama kopyasıyla değiştirilsin mi?",
     "The Quenlo startup entry belongs to another copy or configuration. Replace it with this copy of the app?"},
    {"Bu kopyayı kullan", "Use this copy"},
    {"Başlangıç ayarı okunamadı. Yenileyip tekrar deneyin.", "Could not read the startup setting. Refresh and try again."},
    {"Başlangıç ayarı kaydedilemedi veya doğrulanamadı. Güncel durumu yenileyin.",
     "The startup setting could not be saved or verified. Refresh its current status."},
    // The tray controls and the tray controller's notices.
    {"Sistem tepsisi simgesini göster", "Show system tray icon"},
    {"Simgeye dokunarak pencereyi açabilir, menüsünden güvenli çıkış yapabilirsiniz.",
     "Open the window from the icon or exit safely from its menu."},
    {"Kapatınca sistem tepsisine gizle", "Hide to system tray when closing"},
    {"X düğmesi uygulamayı kapatmaz. Telefon bağlantıları çalışmayı sürdürür. Çıkmak için tepsi menüsünü kullanın.",
     "The X button hides the app. Phone connections keep working. Use the tray menu to exit."},
    {"Şimdi tepsiye gizle", "Hide to tray now"},
    {"Sistem tepsisi bulunamadı; tepsi simgesi gösterilemiyor. Pencere açık kalır.",
     "No system tray was found, so the tray icon cannot be shown. The window stays open."},
    {"Kontrol etkin", "Controls enabled"},
    {"Tepsi ayarı kaydedilemedi. Pencereyi açık tutup yeniden deneyin.",
     "Could not save tray settings. Keep the window open and try again."},
    {"Tepsi simgesi kullanılamıyor. Pencere yeniden açıldı; tepsi ayarını tekrar deneyin.",
     "The tray icon is unavailable. The window was restored; try the tray setting again."},
    {"Tepsi ayarı açılamadı. Pencere açık tutuluyor; yeniden seçim yapabilirsiniz.",
     "Could not load tray settings. The window stays open; you can select them again."},
    {"Tepsi eylemi tamamlanamadı. Bilgisayar panelinden yeniden deneyin.",
     "Tray action could not be completed. Try again from the computer panel."},
    {"Tepsi çıkışı tamamlanamadı. Pencereyi açıp yeniden deneyin.",
     "Could not exit from the tray. Open the window and try again."},
};

// Google link page and trusted phones page. The trusted phones page's introduction, empty note,
// revoke dialog, status lines and mode words are shown as written in both languages (no entry).
constexpr EnglishEntry kLinkAndTrustEntries[] = {
    // Google link page.
    {"Google hesabını bağla", "Link Google account"},
    {"Mevcut Quenlo hesabınız", "Your existing Quenlo account"},
    {"Önce mevcut şifreniz doğrulanır, ardından bağlamak istediğiniz Google hesabını seçersiniz. Profiliniz ve "
     "istatistikleriniz aynı hesapta kalır. Başka bir Quenlo hesabına bağlı Google hesabı birleştirilmez.",
     "Your current password is verified first. Then choose the Google account to link. Your profile and statistics "
     "stay in the same account. A Google account linked to another Quenlo account will not be merged."},
    {"Google hesabının e-postası bu hesapla aynı olmalıdır.", "The Google account email must match this account."},
    {"Mevcut şifre", "Current password"},
    {"Seçeceğim Google hesabını bu Quenlo hesabına bağlamayı onaylıyorum.",
     "I agree to link the Google account I choose to this Quenlo account."},
    {"Şifre doğrulanıyor veya Google hesabı bekleniyor…", "Verifying password or waiting for Google account…"},
    {"Doğrula ve Google hesabını seç", "Verify and choose Google account"},
    {"Google hesabı bağlandı. Mevcut profiliniz ve istatistikleriniz korunuyor.",
     "Google account linked. Your existing profile and statistics are preserved."},
    {"Google hesabı bağlanamadı. Mevcut giriş yönteminizi kullanın.",
     "Google account could not be linked. Use your existing sign-in method."},
    // Trusted phones page.
    {"Yenile", "Refresh"},
    {"Cihaz parmak izi", "Device fingerprint"},
    {"Son doğrulama: {value1}", "Last verified: {value1}"},
    {"Geçerlilik sonu: {value1}", "Expires: {value1}"},
    {"İzinler: {value1}", "Permissions: {value1}"},
    {"Güveni kaldır", "Remove trust"},
    {"Kayıtlar okunamadı. Yeniden deneyin.", "Could not read records. Please try again."},
    {"Güven kaydı güncellenemedi. Yeniden deneyin.", "Could not update the trust record. Please try again."},
};

// Support centre, release check, help page and download card, and the screen-share help the
// workspace shows. Texts around the download site's host carry it as {host}.
constexpr EnglishEntry kSupportEntries[] = {
    {"Yardım merkezi", "Help center"},
    {"Geri", "Back"},
    {"Bağlantı için sonraki adım", "Next step for your connection"},
    {"Bağlantı rehberini aç", "Open connection guide"},
    {"Bağlantı tanısını kopyala", "Copy connection diagnostics"},
    {"Tanı yalnız olay kodu ve zaman içerir; yazılan metinler, tuş adları, hesap bilgileri ve parolalar eklenmez.",
     "Diagnostics contain only event codes and times; typed text, key names, account details and passwords are "
     "excluded."},
    {"Güncellemeler", "Updates"},
    {"Yerel geliştirme sürümü", "Local development version"},
    {"Güncellemeleri denetle", "Check for updates"},
    {"Bu ekran paket indirmez veya kurulum başlatmaz. Oyun kendiliğinden kesilmez; sürüm seçimi indirme sayfasında "
     "yapılır.",
     "This screen does not download packages or start installation. It does not interrupt a game automatically; "
     "choose a version on the download page."},
    {"Yayın bilgisi", "Release information"},
    {"Önceki yayın bilgisi", "Previous release information"},
    {"İndirme sayfasını aç", "Open download page"},
    {"Windows geri dönüşünde mevcut uygulamayı güvenli çıkışla kapatın ve önceki kurulumu kullanın. Eski sürüm yeni "
     "profil biçimlerini açamayabilir; ayarları silmeyin.",
     "To roll back on Windows, exit the current app safely and use the previous installer. An older version may not "
     "open newer profile formats; keep your settings."},
    {"Windows 64 bit kurulum", "Windows 64-bit installer"},
    {"Windows 64 bit taşınabilir ZIP", "Windows 64-bit portable ZIP"},
    {"Android ARM64 APK", "Android ARM64 APK"},
    {"Güncelleme bilgisi yalnız siz denetlediğinizde alınır.", "Update information is fetched only when you check."},
    {"Yayınlanan sürüm bilgisi denetleniyor…", "Checking published version information…"},
    {"Henüz yayımlanmış sürüm bilgisi yok. İndirme dosyası hazır gösterilmez.",
     "No release information has been published yet. Downloads are not shown as ready."},
    {"Bu sürüm için daha yeni bir yayın bulunamadı.", "No newer release was found for this version."},
    {"Daha yeni bir ortak telefon ve bilgisayar sürümü var.", "A newer shared phone and computer version is available."},
    {"Yerel geliştirme sürümü otomatik karşılaştırılamıyor.",
     "The local development version cannot be compared automatically."},
    {"Yeni yayın daha yeni bağlantı protokolü kullanıyor. Telefon ve bilgisayarı birlikte güncelleyin.",
     "The new release uses a newer connection protocol. Update the phone and computer together."},
    {"İndirme sitesi ayarlanmamış; sürüm bilgisi denetlenemez.", "No download site is configured, so versions cannot be checked."},
    {"Güncelleme bilgisi doğrulanamadı. İnternetinizi kontrol edip yeniden deneyin; önceki bilgi güncel sayılmaz.",
     "Update information could not be verified. Check your internet and try again; previous information is not "
     "treated as current."},
    {"Telefon ve bilgisayarın bağlantı protokolleri uyumsuz. İki uygulamayı birlikte güncelleyin.",
     "The phone and computer use incompatible connection protocols. Update both apps together."},
    {"İki cihazda aynı doğrulanmış hesapla giriş yapın. Farklı hesap yalnız bilgisayarda açılmış gamepad misafiri "
     "izniyle kullanılabilir.",
     "Sign in to the same verified account on both devices. A different account needs gamepad guest permission "
     "enabled on the computer."},
    {"Kod kullanılmış veya süresi dolmuş olabilir. Bilgisayarda yeni QR oluşturun; telefonda tekrar okutun.",
     "The code may have been used or expired. Create a new QR on the computer and scan it again on the phone."},
    {"Bilgisayardaki bağlantı isteğini kontrol edin. Başka bir ayar veya onay ekranı açıksa tamamlayıp yeniden "
     "deneyin.",
     "Check the connection request on the computer. Finish any other open settings or approval screen and try again."},
    {"Bilgisayarın güncel QR koduyla sertifika parmak izini doğrulayın. Beklenmeyen kimlik değişiminde eski kayda "
     "otomatik güvenmeyin.",
     "Verify the certificate fingerprint with the computer’s current QR code. Do not automatically trust an old "
     "record after an unexpected identity change."},
    {"Windows gamepad bileşenini kurulum üzerinden hazırlayın. Fare ve klavye için gamepad çıkışını kapatabilirsiniz.",
     "Prepare the Windows gamepad component through the installer. You can disable gamepad output to use the mouse "
     "and keyboard."},
    {"Bağlantı kuruldu. Kontrol telefonda ayrıca etkinleştirilir.", "Connected. Enable control separately on the phone."},
    {"Aynı ağda yerel QR, farklı internet ağlarında aktarım QR kodu kullanın. Yerel IP adresine başka bir ağdan "
     "doğrudan erişilemez.",
     "Use a local QR on the same network and a relay QR on different internet networks. A local IP address cannot be "
     "reached directly from another network."},
    {"İçerik kaydı olmayan bağlantı tanısı kopyalandı.", "Connection diagnostics copied without input content."},
    {"Tanı kopyalanamadı. Yeniden deneyin.", "Could not copy diagnostics. Try again."},
    {"Tarayıcı açılamadı. {host} adresini elle açabilirsiniz.", "Could not open the browser. You can open {host} manually."},
    {"İndirme sayfası açılamadı. Yeniden deneyin.", "Could not open the download page. Try again."},
    {"Görüntü bağlantısı zaman aşımına uğradı (RD-TIMEOUT). İki cihazı aynı Wi-Fi ağına bağlayın; telefonda Uzak "
     "masaüstü sekmesini açık tutup Windows’tan ekranı yeniden paylaşın.",
     "The video connection timed out (RD-TIMEOUT). Connect both devices to the same Wi-Fi, keep Remote Desktop open on "
     "the phone, and share the screen again from Windows."},
    {"Görüntü bağlantısı kesildi (RD-TRANSPORT). Wi-Fi bağlantısını kontrol edip Windows’tan yeniden paylaşın.",
     "The video connection was lost (RD-TRANSPORT). Check Wi-Fi and share again from Windows."},
    {"Görüntü bileşeni başlatılamadı veya çalışmayı durdurdu (RD-NATIVE). İki uygulamayı yeniden açıp ekran "
     "paylaşımını tekrar deneyin.",
     "The video component could not start or stopped working (RD-NATIVE). Reopen both apps and try screen sharing "
     "again."},
    {"Görüntü oturumu doğrulanamadı (RD-PROTOCOL). İki cihazda aynı güncel sürümü kullanıp yeniden paylaşın.",
     "The video session could not be verified (RD-PROTOCOL). Use the same current version on both devices and share "
     "again."},
    {"Seçilen ekranın görüntüsü alınamadı (RD-STREAM). Windows’tan ekranı yeniden seçin.",
     "The selected screen could not be captured (RD-STREAM). Select it again on Windows."},
    {"Ekran paylaşımı için onay gerekiyor (RD-PERMISSION). Windows’tan ekranı seçerek paylaşımı onaylayın.",
     "Screen sharing needs approval (RD-PERMISSION). Select the screen on Windows to approve sharing."},
    {"Önceki görüntü oturumu kapatılamadı (RD-CLEANUP). Durdurmayı tekrar deneyin.",
     "The previous video session could not be closed (RD-CLEANUP). Try stopping it again."},
    {"Görüntü paylaşımı durdu. Telefonda Uzak masaüstü sekmesini açık tutup Windows’tan yeniden paylaşın.",
     "Screen sharing stopped. Keep Remote Desktop open on the phone and share again from Windows."},
    {"Yardım ve bağlantı rehberi", "Help and connection guide"},
    {"Kurulum ve güncellemeler", "Setup and updates"},
    {"İndirme dosyaları yayınlandığında sitede yer alır. Bu ekran otomatik güncelleme yapmaz.",
     "Download files will appear on the site when published. This screen does not update the app automatically."},
    {"Site açılıyor…", "Opening website…"},
    {"{host} · Kurulum ve indirmeler", "{host} · Setup and downloads"},
    {"Kurulum ve indirmeler", "Setup and downloads"},
    {"Site adresini kopyala", "Copy website address"},
    {"{host} bağlantısı kopyalandı.", "{host} link copied."},
    {"Bağlantı kopyalanamadı. Bilgisayarınızda {host} adresini açın.",
     "Could not copy the link. Open {host} on your computer."},
    {"Tarayıcı açılamadı. Bağlantıyı kopyalayıp bilgisayarınızda açabilirsiniz.",
     "Could not open the browser. Copy the link and open it on your computer."},
    {"Site açılamadı. Bağlantıyı kopyalayabilirsiniz.", "Could not open the site. You can copy the link."},
    {"İlk bağlantı", "First connection"},
    {"Windows uygulamasında aynı hesapla giriş yapıp Telefon bağlantısını aç düğmesine basın. Telefonda QR kodunu "
     "okutun, bilgisayardaki isteğe izin verin ve telefonda kontrolü etkinleştirin.",
     "Sign in with the same account in the Windows app and select Open phone connection. Scan the QR code on your "
     "phone, allow the request on your computer, then enable controls on your phone."},
    {"Farklı internet ağları", "Different internet networks"},
    {"Bilgisayarda aktarım QR kodu oluşturup telefonda bu kodu okutun. İki cihazın da internete erişmesi gerekir. "
     "Yerel ağ QR kodu farklı ağdan erişim sağlamaz.",
     "Create a relay QR code on your computer and scan it on your phone. Both devices need internet access. A local "
     "network QR code does not provide access from another network."},
    {"Bluetooth bağlantısı", "Bluetooth connection"},
    {"Önce telefon ve bilgisayarı sistem Bluetooth ayarlarında eşleştirin. Sonra bilgisayardaki Bluetooth QR kodunu "
     "okutun. Bu bağlantı deneysel olup cihaz kabulü bekler.",
     "First pair your phone and computer in system Bluetooth settings. Then scan the computer’s Bluetooth QR code. "
     "This connection is experimental and awaits device acceptance."},
    {"Gamepad ve misafir oyuncular", "Gamepad and guest players"},
    {"Windows kurulum paketiyle ücretsiz vJoy sürücüsünü kurun ve gamepad çıkışını açın. Oyun uyumluluğu ayrıca "
     "doğrulanmalıdır. Farklı hesaplı misafirler bilgisayarda ayrıca onaylanır; yalnız gamepad kullanabilirler.",
     "Install the free vJoy driver using the Windows setup package and enable gamepad output. Game compatibility needs "
     "separate verification. Guests using other accounts require separate computer approval and can use gamepad "
     "only."},
    {"Sensörle fare kullanımı", "Using the sensor mouse"},
    {"Telefonu düz masaya ekranı yukarı bakacak şekilde koyup kalibre edin. Kontrolü ayrıca etkinleştirin. Hareket "
     "doğruluğu cihaz kabulü bekler; dokunmatik fare alanını da kullanabilirsiniz.",
     "Place the phone face up on a flat desk and calibrate it. Enable controls separately. Motion accuracy awaits "
     "device acceptance; you can also use the touch mouse area."},
    {"Uzak masaüstü kullanımı", "Using Remote Desktop"},
    {"Aynı Wi-Fi üzerinden bilgisayara bağlanıp telefonda Uzak masaüstü sekmesini açın. Windows’ta bağlı telefon için "
     "Ekranı bu telefonla paylaş seçeneğini kullanın ve ekranı seçerek paylaşımı onaylayın. Görüntü için verilen izin "
     "fare ve klavye yetkisi vermez; Windows’ta ayrıca kontrol izni verip telefonda kontrolü etkinleştirin. Görüntü "
     "gelmezse kontrol göndermeyin; paylaşımı durdurup yeniden deneyin. Gerçek cihaz kabulü sürmektedir.",
     "Connect to the computer on the same Wi-Fi and open Remote Desktop on the phone. On Windows, choose Share screen "
     "with this phone for the connected phone, select a display and approve sharing. Viewing permission does not "
     "grant mouse or keyboard control; approve control separately on Windows and enable it on the phone. If no video "
     "appears, do not send input; stop sharing and try again. Physical device acceptance is ongoing."},
    {"Dosya transferi kullanımı", "Using File Transfer"},
    {"Telefon ve bilgisayarı aynı Wi-Fi ağına bağlayın. Telefonda Dosya transferi sekmesinden Dosya seç ve gönder "
     "düğmesini, Windows’ta bağlı telefon kartından Telefona dosya gönder seçeneğini kullanın. Alıcı dosya adını ve "
     "boyutunu kontrol edip kayıt yerini seçerek onaylar. Reddetme veya iptal işlemi aktarımı durdurur. Dosya içeriği "
     "doğrudan iki cihaz arasında gider; farklı ağ, Bluetooth veya sunucu aktarımına geçilmez.",
     "Connect the phone and computer to the same Wi-Fi. On the phone, open File Transfer and choose Choose and send a "
     "file; on Windows, choose Send file to phone on the connected phone card. The recipient checks the file name and "
     "size, selects a save location and approves. Rejecting or cancelling stops the transfer. File contents go "
     "directly between the devices, with no switch to other networks, Bluetooth or a relay server."},
    {"Güven ve kullanım verileri", "Trust and usage data"},
    {"Bağlantı kontrolü kendiliğinden etkinleştirmez. Çevrimdışı kullanım için iki cihazda da önceden verilmiş geçerli "
     "güven gerekir. İstatistikler yalnız sayaç ve süre özetleridir; yazılan metinler, tuş adları ve hareket geçmişi "
     "saklanmaz.",
     "Connecting does not enable controls automatically. Offline use requires previously granted, valid trust on both "
     "devices. Statistics contain only counts and duration summaries; typed text, key names and movement history are "
     "not stored."},
};

// Cloud sync and account statistics. The status lines, the switch's default subtitle, the
// confirmations' contents and the failure messages have no entry: they read Turkish in English too.
constexpr EnglishEntry kCloudEntries[] = {
    {"Bulut eşitleme", "Cloud sync"},
    {"Profil fotoğrafı", "Profile photo"},
    {"Aynı hesapla Windows ve Android arasında takma adınızı, profil fotoğrafınızı ve kayıtlı kontrol "
     "profillerinizi aktarın. Eşitleme düğmeleri seçtiğiniz kayıtları hesabınıza özel bulut alanına gönderir veya "
     "oradan alır.",
     "Transfer your nickname, profile photo and saved control profiles between Windows and Android using the same "
     "account. The sync buttons send or retrieve the selected records in your private account storage."},
    {"Farklı iki dolu kopya varsa seçim istenir. Alınan kontrol profilleri etkin kontrole kendiliğinden uygulanmaz.",
     "You will be asked to choose if two different copies contain data. Downloaded control profiles are never "
     "applied to active controls automatically."},
    {"Eşitleniyor…", "Syncing…"},
    {"Hesap istatistikleri", "Account statistics"},
    {"Cihaz toplamları, ilk aktarım ve ortak sıfırlama", "Device totals, initial upload and shared reset"},
    {"Telefon ayarlarını yönet", "Manage phone settings"},
    {"Bu telefonu kaydet veya hedef telefona ayar öner",
     "Register this phone or propose settings for a specific phone"},
    {"Otomatik eşitleme", "Automatic sync"},
    {"Profil", "Profile"},
    {"Bu cihaz", "This device"},
    {"Bulut", "Cloud"},
    {"Bulut kaydı silinmiş. Yerel kopyanız korunuyor.", "The cloud record was deleted. Your local copy is retained."},
    {"Bu cihazı kullan", "Use this device"},
    {"Bulutu kullan", "Use cloud copy"},
    {"{value1} eşitle", "Sync {value1}"},
    {"Kayıtlı profil yok", "No saved profile"},
    {"Hangi kopya kullanılsın?", "Which copy should be used?"},
    {"Seçimi uygula", "Apply selection"},
    {"Otomatik eşitleme tercihi kaydedilemedi. Önceki tercih korunuyor.",
     "Could not save the automatic sync preference. The previous preference is retained."},
    {"İstatistik ekranı açılamadı. Yeniden deneyin.", "Could not open statistics. Please try again."},
    {"Hesap ayrıntılı sayımları", "Detailed account counts"},
    {"Hesaptaki toplam ve bu cihazdaki sayımlar ayrı gösterilir. Yalnız sayılar, kullanım süreleri ve gün dağılımı "
     "eşitlenir.",
     "Your account total and this device's counts are shown separately. Only counts, usage durations and daily "
     "summaries are synced."},
    {"Toplam", "All time"},
    {"Bugün", "Today"},
    {"Son 7 gün", "Last 7 days"},
    {"İşlem sürüyor…", "Working…"},
    {"{value1} cihazın eşitlenmiş kaydı. Cihazların kendi gün etiketleri kullanılır. Eski toplamların gün dağılımı "
     "bulunmayabilir.",
     "Synced records from {value1} devices. Each device's own day labels are used. Older totals may have no daily "
     "breakdown."},
    {"Hesap özetini yenile", "Refresh account summary"},
    {"Tüm cihazlarda sayımları sıfırla", "Reset counts on all devices"},
    {"Özeti yenileyerek diğer cihazların son eşitlenmiş sayımlarını görebilirsiniz. Ekrandan çıkmak başlamış sunucu "
     "işlemini geri almaz.",
     "Refresh the summary to see the latest synced counts from other devices. Leaving this screen does not undo a "
     "server operation already in progress."},
    {"Fare tıklaması", "Mouse clicks"},
    {"Klavye tuşu", "Keyboard keys"},
    {"Fare süresi", "Mouse time"},
    {"Klavye süresi", "Keyboard time"},
    {"Gamepad süresi", "Gamepad time"},
    {"Tüm zamanlar • ayrıntılı sayaçlar", "All time • detailed counts"},
    {"Sol", "Left"},
    {"Sağ", "Right"},
    {"Orta", "Middle"},
    {"İleri", "Forward"},
    {"Türü bilinmeyen / eski tıklamalar", "Unclassified / earlier clicks"},
    {"Gamepad kontrol başlatmaları", "Gamepad control starts"},
    {"Tuş dağılımı ve başlatma sayısı bu sürümden itibaren tutulur. Basılı tutulan tuş tekrar sayılmaz; durdurup "
     "yeniden etkinleştirmek yeni bir kontrol başlatmasıdır.",
     "Button counts and control starts are tracked from this version. Holding a button does not count it again; "
     "stopping and enabling controls again counts as a new control start."},
    {"Hesap sayımları sıfırlansın mı?", "Reset account counts?"},
    {"Hesabınızdaki tüm eşitlenmiş sayımlar sıfırlanacak. Daha önce eşitlenmiş çevrimdışı cihazlar yeniden "
     "eşitlenince eski sayımlarını temizler. Bu işlem geri alınamaz; profiliniz ve kontrol ayarlarınız korunur.",
     "All synced account counts will be reset. Previously synced offline devices will clear their old counts when "
     "they sync again. This cannot be undone; your profile and control settings are retained."},
    {"Tüm cihazlarda sıfırla", "Reset on all devices"},
};

// Pairing: approval and tray dialogs, the QR cards, the control handoff card.
constexpr EnglishEntry kPairingEntries[] = {
    // Approval dialog.
    {"Telefon bağlanmak istiyor", "Phone wants to connect"},
    {"Telefondaki ifade ile aynı olmalı:", "This must match the phrase on your phone:"},
    {"Oyun misafiri: yalnız gamepad kullanabilir. Fare ve klavye erişimi verilmez.",
     "Game guest: can use the gamepad only. Mouse and keyboard access is not granted."},
    {"Onay, bu bilgisayarın desteklediği kontrol modlarına bu oturum için izin verir.",
     "Approval allows the control modes this computer supports for this session."},
    {"Bu telefonu hatırla", "Remember this phone"},
    {"Cihaz kimliği bu bilgisayarda en fazla 30 gün saklanır. Eşleştirme ve kontrol onayları devam eder.",
     "This computer keeps the device identity for up to 30 days. Pairing and control approvals still apply."},
    {"Reddet", "Reject"},
    // Workspace file flows.
    {"Dosya telefona kaydedildi.", "File saved on the phone."},
    {"Dosya aktarımı tamamlanamadı.", "The file transfer could not finish."},
    {"Dosya kaydedildi.", "File saved."},
    {"Dosya alınamadı. Bağlantıyı ve kayıt yerini kontrol edin.",
     "The file could not be received. Check the connection and save location."},
    {"Bu klasörde aynı adlı bir dosya var. Dosya kaydedilmedi.",
     "That folder already has a file with this name. The file was not saved."},
    {"Dosya almak istiyor musunuz?", "Would you like to receive a file?"},
    {"Kayıt yeri seç", "Choose a save location"},
    {"Üst klasör", "Parent folder"},
    {"Bu klasörün içinde klasör yok.", "There are no folders in this folder."},
    {"Bu klasör boş.", "This folder is empty."},
    {"Dosyanın yolu", "Path of the file"},
    {"Bu konumda dosya veya klasör yok.", "There is no file or folder at this location."},
    {"Gönder", "Send"},
    {"Telefona dosya gönder", "Send a file to the phone"},
    {"Dosya aktarımını iptal et", "Cancel file transfer"},
    {"İzin ver", "Allow"},
    // Tray pairing dialog.
    {"Yeni telefon eşleştir", "Pair a new phone"},
    {"Telefon bağlantısı kapandı. Bilgisayar panelinden yeniden açın.",
     "Phone connection closed. Open it again from the computer panel."},
    {"Bu QR kodu aynı yerel ağ içindir. Farklı ağ veya Bluetooth için bilgisayar panelindeki seçenekleri kullanın. "
     "Her telefon ayrıca onaylanır.",
     "This QR code is for the same local network. Use the computer panel for a different network or Bluetooth. Each "
     "phone needs separate approval."},
    {"9 haneli eşleştirme kodu", "9-digit pairing code"},
    {"Kapat", "Close"},
    // Local-network QR card.
    {"Telefonu QR kodla eşleştir", "Pair phone with QR code"},
    {"Yerel ağ bağlantısı: telefonda “QR kod okut” seçeneğini açın. Bu QR yalnız aynı ağda çalışır. Farklı internet "
     "ağları için aktarım QR kodunu kullanın.",
     "Local network connection: choose Scan QR code on your phone. This QR works only on the same network. Use the "
     "relay QR code for different internet networks."},
    {"Bağlantı adresi: {value1}", "Connection address: {value1}"},
    {"QR oluşturmak için yerel ağ adresi bulunmalı.", "A local network address is required to create a QR code."},
    {"QR kod kullanıldı veya süresi doldu. Yeni kod oluşturun.", "The QR code was used or expired. Create a new code."},
    {"Kod iki dakika ve tek telefon için geçerlidir. Bağlantıdan sonra bilgisayarda ayrıca onay verilir.",
     "The code is valid for two minutes and one phone. Separate computer approval is required after connecting."},
    {"Yeni QR / eşleştirme kodu", "New QR / pairing code"},
    {"Quenlo tek kullanımlık eşleştirme QR kodu", "Quenlo one-time pairing QR code"},
    // Relay and Bluetooth QR cards.
    {"Deneysel internet aktarımı • Eşleştirme QR kodu", "Experimental internet relay • Pairing QR code"},
    {"Farklı Wi-Fi ağları veya mobil veriyle bağlanabilirsiniz. Her iki cihazın internete erişimi olmalıdır; aynı "
     "yerel ağ şart değildir.",
     "Connect over different Wi-Fi networks or mobile data. Both devices need internet access; they do not need to "
     "share a local network."},
    {"Yapılandırılmış sunucu: {value1}", "Configured server: {value1}"},
    {"Telefonda Aktarım QR kodu okut seçeneğini kullanın. Kod tek kullanımlıdır; bilgisayarda bağlantıyı ayrıca "
     "onaylayın.",
     "Choose Scan relay QR code on your phone. The code is single-use; approve the connection separately on your "
     "computer."},
    {"Quenlo aktarım eşleştirme QR kodu", "Quenlo relay pairing QR code"},
    {"Deneysel Bluetooth • Eşleştirme QR kodu", "Experimental Bluetooth • Pairing QR code"},
    {"Önce telefon ve bilgisayarı sistem Bluetooth ayarlarında eşleştirin. Ardından telefonda Bluetooth QR kodunu "
     "okutun.",
     "First pair your phone and computer in the system Bluetooth settings. Then scan the Bluetooth QR code on your "
     "phone."},
    {"Kod tek kullanımlıktır. Aynı hesap ve bilgisayar onayı gerekir; kontrol ayrıca etkinleştirilir.",
     "The code is single-use. The same account and computer approval are required; controls must be enabled "
     "separately."},
    // Control handoff card.
    {"Fare / klavye kontrolü", "Mouse / keyboard control"},
    {"Şu anda etkin kontrol sahibi yok.", "No phone currently has control."},
    {"Kontrol isteyen telefon", "Phone requesting control"},
    {"Fare kontrolü", "Mouse control"},
    {"Klavye kontrolü", "Keyboard control"},
    {"Gamepad ve klavye tuşları", "Gamepad and keyboard keys"},
    {"Bilgisayar sahibi olarak devri onaylayabilir veya reddedebilirsiniz. Onay mevcut telefonun kontrolünü "
     "durdurur.",
     "As the computer owner, you can approve or decline the transfer. Approval stops the current phone’s control."},
    {"Önceki girdiler bırakıldı. Yeni telefonun etkinleşmesi bekleniyor.",
     "Previous inputs released. Waiting for the new phone to activate."},
    {"Kontrolü devret", "Transfer control"},
};

constexpr std::array kGroups = {
    EnglishGroup{"application", kApplicationEntries},
    EnglishGroup{"workspace", kWorkspaceEntries},
    EnglishGroup{"control", kControlEntries},
    EnglishGroup{"settings", kSettingsEntries},
    EnglishGroup{"settings page", kSettingsPageEntries},
    EnglishGroup{"link and trust", kLinkAndTrustEntries},
    EnglishGroup{"support", kSupportEntries},
    EnglishGroup{"pairing", kPairingEntries},
    EnglishGroup{"cloud", kCloudEntries},
};

QString fromUtf8(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

const QHash<QString, QString>& lookupTable()
{
    // Built once; the first entry of a key wins.
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> built;
        for (const auto& group : kGroups)
            for (const auto& entry : group.entries) {
                const QString key = fromUtf8(entry.turkish);
                if (!built.contains(key))
                    built.insert(key, fromUtf8(entry.english));
            }
        return built;
    }();
    return table;
}

const QRegularExpression& placeholderPattern()
{
    static const QRegularExpression pattern(QStringLiteral("\\{([a-zA-Z][a-zA-Z0-9_]*)\\}"));
    return pattern;
}

} // namespace

std::span<const EnglishGroup> englishTableGroups()
{
    return kGroups;
}

std::optional<QString> englishEntry(const QString& turkish)
{
    const auto& table = lookupTable();
    auto it = table.constFind(turkish);
    if (it == table.constEnd())
        return std::nullopt;
    return *it;
}

QString translateAppText(bool english, const QString& turkish)
{
    if (!english)
        return turkish;
    return englishEntry(turkish).value_or(turkish);
}

QString fillPlaceholders(const QString& text, const QVariantMap& values)
{
    QString out;
    qsizetype done = 0;
    auto matches = placeholderPattern().globalMatch(text);
    while (matches.hasNext()) {
        const auto match = matches.next();
        out += QStringView(text).mid(done, match.capturedStart() - done);
        auto value = values.constFind(match.captured(1));
        out += value == values.constEnd() ? match.captured(0) : value->toString();
        done = match.capturedEnd();
    }
    out += QStringView(text).mid(done);
    return out;
}

QStringList placeholderNames(const QString& text)
{
    QStringList names;
    auto matches = placeholderPattern().globalMatch(text);
    while (matches.hasNext())
        names << matches.next().captured(1);
    return names;
}

} // namespace quenlo
