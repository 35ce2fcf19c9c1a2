#pragma once
// The system's preferred languages, in order ("tr-TR", "en-US", "C", ...), and a signal when the
// system reports a locale change. By default they come from QLocale::system().uiLanguages() and
// the application's LocaleChange event; tests hand in any list and send that event themselves.
#include <QObject>
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

namespace quenlo::ui {

class SystemLanguageSource : public QObject {
    Q_OBJECT
public:
    using Provider = std::function<QStringList()>;

    // provider: answers the preferred languages; empty means QLocale::system().uiLanguages().
    explicit SystemLanguageSource(Provider provider = {}, QObject* parent = nullptr);

    // The process's source over the real system locale.
    static SystemLanguageSource& systemDefault();

    QStringList preferredLanguages() const;
    std::vector<std::string> preferredLocales() const;

Q_SIGNALS:
    // The application received a locale change; the preferred languages may differ now.
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Provider provider_;
};

} // namespace quenlo::ui
