#pragma once
// Start-up of the application's Qt Quick side, shared by the host program, the UI tests and the
// screenshot tool: the Material style, the fonts (text and icons) and the engine's import path.
class QQmlEngine;

namespace quenlo::ui {

// The QML module of the application ("import Quenlo.Ui").
inline constexpr const char* kModuleUri = "Quenlo.Ui";
// The family of every text of the application (a built-in font covering Turkish).
inline constexpr const char* kTextFontFamily = "QnlSans";

// Call once after the QGuiApplication exists and before the first engine.
void initializeUi();

// Lets the engine find the application's module in the program's resources.
void configureEngine(QQmlEngine& engine);

} // namespace quenlo::ui
