#pragma once
// What the end-to-end tests of the whole program share: its settings from an environment of their
// own, the fake account service's addresses in that environment, and typing into the real window.
#include "core/app_config.h"

#include <QString>

#include <map>
#include <string>

namespace quenlo::test {

class QuickScene;

// The program's settings as it reads them when the given variables are its whole environment and
// no settings file exists.
AppConfig configFromEnvironment(std::map<std::string, std::string> env);

// The account service's variables (web API key, account and token service, Google provider).
std::map<std::string, std::string> accountEnvironment(const AuthServiceSettings& service);

// Key events for each character, as the keyboard would give them to the window, after a click
// gave the field the focus.
void typeInto(QuickScene& scene, const QString& field, const QString& text);

} // namespace quenlo::test
