// The workspace's page stack: results, closing from below the top, system back that a busy page
// refuses, pages whose model goes away, and the QML stack that follows it in a real window.
#include "support/ui/quick_scene.h"
#include "ui/common/page_navigator.h"

#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <optional>

namespace quenlo {
namespace {

using test::QuickScene;
using ui::PageNavigator;

// A page model that answers system back as a page with a busy state does.
class BackAskingModel : public QObject {
    Q_OBJECT
public:
    BackAskingModel(PageNavigator* navigator, bool busy) : navigator_(navigator), busy_(busy) {}
    Q_INVOKABLE bool requestClose()
    {
        ++asked;
        if (busy_)
            return false;
        navigator_->close(this, QStringLiteral("left by back"));
        return true;
    }
    void setBusy(bool busy) { busy_ = busy; }
    int asked = 0;

private:
    PageNavigator* navigator_;
    bool busy_;
};

// Keeps the result of a push once its task ends.
struct Opened {
    std::optional<QVariant> result;
};

QCoro::Task<void> openPage(PageNavigator& navigator, QString component, QObject* model, Opened& opened)
{
    auto pushTask = navigator.push(std::move(component), model);
    QVariant value = co_await std::move(pushTask);
    opened.result = value;
}

TEST(PageNavigatorTest, PagesLeaveWithTheirResultsWhereverTheyStand)
{
    PageNavigator navigator;
    QObject settings;
    QObject cloud;
    QObject usage;
    Opened a;
    Opened b;
    Opened c;
    openPage(navigator, "SettingsPage", &settings, a);
    openPage(navigator, "CloudSyncPage", &cloud, b);
    openPage(navigator, "CloudUsagePage", &usage, c);
    EXPECT_EQ(navigator.depth(), 3);
    EXPECT_TRUE(navigator.isTopmost(&usage));
    EXPECT_FALSE(navigator.isTopmost(&cloud));
    EXPECT_TRUE(navigator.contains(&cloud));
    EXPECT_EQ(navigator.componentAt(1), "CloudSyncPage");

    // Closed from below the top: the pages above it stay.
    navigator.close(&cloud, 42);
    ASSERT_TRUE(b.result.has_value());
    EXPECT_EQ(b.result->toInt(), 42);
    EXPECT_FALSE(navigator.contains(&cloud));
    EXPECT_TRUE(navigator.isTopmost(&usage));
    EXPECT_EQ(navigator.modelAt(0), &settings);
    EXPECT_FALSE(c.result.has_value());

    // A second close of the same page changes nothing.
    navigator.close(&cloud, 7);
    EXPECT_EQ(b.result->toInt(), 42);

    navigator.closeAll();
    ASSERT_TRUE(a.result.has_value());
    ASSERT_TRUE(c.result.has_value());
    EXPECT_FALSE(a.result->isValid());
    EXPECT_FALSE(c.result->isValid());
    EXPECT_EQ(navigator.depth(), 0);
}

TEST(PageNavigatorTest, SystemBackAsksThePageThatHasASay)
{
    PageNavigator navigator;
    QObject plain;
    BackAskingModel editor(&navigator, /*busy=*/true);
    Opened under;
    Opened top;
    openPage(navigator, "Plain", &plain, under);
    openPage(navigator, "Editor", &editor, top);

    EXPECT_TRUE(navigator.back());
    EXPECT_EQ(editor.asked, 1);
    EXPECT_TRUE(navigator.isTopmost(&editor)) << "a busy page refuses to close";
    EXPECT_FALSE(top.result.has_value());

    editor.setBusy(false);
    navigator.back();
    ASSERT_TRUE(top.result.has_value());
    EXPECT_EQ(top.result->toString(), "left by back");

    // Without a say, back closes the page without a result.
    navigator.back();
    ASSERT_TRUE(under.result.has_value());
    EXPECT_FALSE(under.result->isValid());
    EXPECT_FALSE(navigator.back()) << "nothing left to go back from";
}

TEST(PageNavigatorTest, RefusedPushesAndModelsThatGoAway)
{
    PageNavigator navigator;
    Opened none;
    openPage(navigator, "Page", nullptr, none);
    ASSERT_TRUE(none.result.has_value());
    EXPECT_EQ(navigator.depth(), 0);

    // The results outlive the model: when the test ends, the model's end settles the first push,
    // whose task then writes its result.
    Opened first;
    Opened twice;
    QObject once;
    openPage(navigator, "Page", &once, first);
    openPage(navigator, "Page", &once, twice);
    ASSERT_TRUE(twice.result.has_value()) << "a model already open is not opened again";
    EXPECT_FALSE(first.result.has_value());
    EXPECT_EQ(navigator.depth(), 1);

    auto* gone = new QObject;
    Opened goneOpened;
    openPage(navigator, "Page", gone, goneOpened);
    delete gone;
    ASSERT_TRUE(goneOpened.result.has_value());
    EXPECT_EQ(navigator.depth(), 1);
    EXPECT_TRUE(navigator.isTopmost(&once));
}

TEST(PageNavigatorTest, PagesStillOpenLeaveAfterTheNavigatorIsGone)
{
    Opened opened;
    QObject model;
    {
        PageNavigator navigator;
        openPage(navigator, "Page", &model, opened);
    }
    EXPECT_FALSE(opened.result.has_value()) << "never resumed inside the owner's destruction";
    EXPECT_TRUE(QuickScene::waitFor([&] { return opened.result.has_value(); }));
    EXPECT_FALSE(opened.result->isValid());
}

const QByteArray kNavigatorScene = R"QML(
import QtQuick
import QtQuick.Controls
import Quenlo.Ui

ApplicationWindow {
    id: window
    width: 600
    height: 500
    visible: true
    required property var navigator
    Button { objectName: "below"; text: "below"; anchors.centerIn: parent }
    PageStack { objectName: "stack"; anchors.fill: parent; navigator: window.navigator }
}
)QML";

const char* kTestPage = R"QML(
import QtQuick
import QtQuick.Controls
import Quenlo.Ui

Page {
    property var model: null
    objectName: "page-" + (model ? model.objectName : "none")
    header: ToolBar { BackButton { objectName: "back-" + (model ? model.objectName : "none") } }
}
)QML";

struct PageStackWindowTest : ::testing::Test {
    PageNavigator navigator;
    QTemporaryDir dir;
    QString pageUrl;
    std::unique_ptr<QuickScene> scene;

    void SetUp() override
    {
        QFile file(dir.filePath("TestPage.qml"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(kTestPage);
        file.close();
        pageUrl = QUrl::fromLocalFile(file.fileName()).toString();
        scene = std::make_unique<QuickScene>(kNavigatorScene, QVariantMap{{"navigator", QVariant::fromValue(&navigator)}});
        ASSERT_TRUE(scene->errors().isEmpty()) << scene->errors().toStdString();
    }
    void TearDown() override { scene.reset(); }

    int stackDepth() const { return scene->property("stack", "depth").toInt(); }
    // The stack takes no clicks while a page slides in or out.
    bool settled() const { return !scene->property("stack", "busy").toBool(); }
};

TEST_F(PageStackWindowTest, FollowsTheNavigatorAndEscapeIsSystemBack)
{
    QObject settings;
    settings.setObjectName("settings");
    BackAskingModel cloud(&navigator, /*busy=*/true);
    cloud.setObjectName("cloud");
    Opened a;
    Opened b;
    EXPECT_FALSE(scene->shown("stack"));
    openPage(navigator, pageUrl, &settings, a);
    openPage(navigator, pageUrl, &cloud, b);
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("page-cloud") && stackDepth() == 2 && settled(); }));

    // A busy page refuses Escape and the back arrow.
    QTest::keyClick(scene->window(), Qt::Key_Escape);
    EXPECT_EQ(cloud.asked, 1);
    ASSERT_TRUE(scene->click("back-cloud"));
    EXPECT_EQ(cloud.asked, 2);
    EXPECT_TRUE(scene->shown("page-cloud"));

    // Closing the lower page keeps the top one on screen.
    navigator.close(&settings);
    ASSERT_TRUE(a.result.has_value());
    ASSERT_TRUE(QuickScene::waitFor([&] { return stackDepth() == 1 && scene->shown("page-cloud"); }));
    EXPECT_TRUE(QuickScene::waitFor([&] { return scene->find("page-settings") == nullptr; }));

    cloud.setBusy(false);
    QTest::keyClick(scene->window(), Qt::Key_Escape);
    ASSERT_TRUE(b.result.has_value());
    EXPECT_EQ(b.result->toString(), "left by back");
    ASSERT_TRUE(QuickScene::waitFor([&] { return stackDepth() == 0 && !scene->shown("stack"); }));
    EXPECT_TRUE(scene->shown("below"));
}

} // namespace
} // namespace quenlo

#include "page_navigator_test.moc"
