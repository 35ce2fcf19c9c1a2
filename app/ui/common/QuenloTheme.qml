pragma Singleton
import QtQuick

// The application theme: one font family for all text and the colour scheme of each brightness,
// derived from the brand blue with navy and pale blue as fixed colours (all opaque). Light: white
// surfaces and background with navy text; dark: navy surfaces and background with white text;
// primary containers pale blue with navy text in both. The app root applies it through Material's
// attached properties (`scheme(dark)`); views read roles such as `QuenloTheme.scheme(dark).outline`.
QtObject {
    readonly property string fontFamily: "QnlSans"

    readonly property color brandBlue: "#2563EB"
    readonly property color navy: "#0B1733"
    readonly property color paleBlue: "#DCEAFF"

    // Theme changes animate over this time (ms).
    readonly property int changeDuration: 200
    // Shapes: corner radius of cards and containers, of text fields' outlined border.
    readonly property int cornerRadius: 12
    readonly property int fieldRadius: 4

    readonly property QtObject lightScheme: QtObject {
        readonly property bool isDark: false
        readonly property color primary: "#2563EB"
        readonly property color textOnPrimary: "#FFFFFF"
        readonly property color primaryContainer: "#DCEAFF"
        readonly property color textOnPrimaryContainer: "#0B1733"
        readonly property color background: "#FFFFFF"
        readonly property color textOnBackground: "#0B1733"
        readonly property color surface: "#FFFFFF"
        readonly property color textOnSurface: "#0B1733"
        readonly property color surfaceVariant: "#EEF3FC"
        readonly property color textOnSurfaceVariant: "#3E4A63"
        // Secondary texts (notes, subtitles, labels): at least 4.5:1 on background, surface and
        // surface variant; Material's hint colour (38% black) reads about 2.6:1 on white.
        readonly property color secondaryText: "#4A5670"
        // The dim behind a modal dialog, and the dialog's own surface and frame.
        readonly property color modalDim: "#80000000"
        readonly property color dialogSurface: "#FFFFFF"
        readonly property color dialogBorder: "#74819B"
        readonly property color outline: "#74819B"
        readonly property color error: "#BA1A1A"
        readonly property color textOnError: "#FFFFFF"
    }

    readonly property QtObject darkScheme: QtObject {
        readonly property bool isDark: true
        // The brand blue lightened on navy, so text and accents keep their contrast.
        readonly property color primary: "#A8C3FF"
        readonly property color textOnPrimary: "#0B1733"
        readonly property color primaryContainer: "#DCEAFF"
        readonly property color textOnPrimaryContainer: "#0B1733"
        readonly property color background: "#0B1733"
        readonly property color textOnBackground: "#FFFFFF"
        readonly property color surface: "#0B1733"
        readonly property color textOnSurface: "#FFFFFF"
        readonly property color surfaceVariant: "#1A2A4F"
        readonly property color textOnSurfaceVariant: "#C3CCE0"
        // Secondary texts: Material's hint colour (30% white) reads about 2.6:1 on navy.
        readonly property color secondaryText: "#B4BFD6"
        // A dark dim, not Material's light wash over the navy page; dialogs sit on a lighter
        // navy with a visible frame so that they read as dialogs.
        readonly property color modalDim: "#A6000000"
        readonly property color dialogSurface: "#1A2A4F"
        readonly property color dialogBorder: "#8C97AF"
        readonly property color outline: "#8C97AF"
        readonly property color error: "#FFB4AB"
        readonly property color textOnError: "#690005"
    }

    function scheme(isDark) { return isDark ? darkScheme : lightScheme }
}
