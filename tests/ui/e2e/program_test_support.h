#pragma once
// What the end-to-end tests of the whole program share: its settings from an environment of their
// own, the fake account service's addresses in that environment, and typing into the real window.
#include "core/app_config.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <map>
#include <string>

namespace quenlo::test {

class QuickScene;
class XDisplayConnection;

// The program's settings as it reads them when the given variables are its whole environment and
// no settings file exists.
AppConfig configFromEnvironment(std::map<std::string, std::string> env);

// The account service's variables (web API key, account and token service, Google provider).
std::map<std::string, std::string> accountEnvironment(const AuthServiceSettings& service);

// Runs a program with the environment given and waits for its end: its exit code, or -1 when it
// did not start, crashed, or was still running at the deadline (it is then killed). `log` gets
// what it wrote on both channels.
int runToEnd(const QString& program, const QStringList& arguments, const QProcessEnvironment& env, int deadlineMs,
             std::string* log);

// Brings the named row of the Settings page's column into the window and clicks it with the X
// pointer (XTest) on `x`, as a user's mouse gives it; false when the row or the page is not there.
bool clickInSettings(QuickScene& scene, const XDisplayConnection& x, const QString& name);

// Key events for each character, as the keyboard would give them to the window, after a click
// gave the field the focus.
void typeInto(QuickScene& scene, const QString& field, const QString& text);

} // namespace quenlo::test
