// Qt Quick carries a signal that another thread raises on an object QML knows back to the object's
// thread through a proxy object and a queued call. When the object is gone before the call
// arrives, the proxy returns without deleting itself (Qt 6.4): a leak of Qt's that the leak check
// finds at exit, so a UI program whose every case passed failed one run in seven or so on two busy
// cores. The UI programs' leak suppressions name where the proxy is made
// (tests/support/ui/lsan.supp). This case makes that leak on purpose, every run: without the
// suppression the program fails at exit ("208 byte(s) leaked in 4 allocation(s)").
#include <QCoreApplication>
#include <QMetaMethod>
#include <QQmlComponent>
#include <QQmlEngine>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace quenlo {
namespace {

TEST(QtSignalProxyLeak, ASignalFromAnotherThreadOnAnObjectGoneBeforeItArrives)
{
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import QtQml\nQtObject { property int heard: 0; signal poked(); onPoked: heard += 1 }", QUrl());
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << component.errorString().toStdString();
    const QMetaMethod poked = object->metaObject()->method(object->metaObject()->indexOfSignal("poked()"));
    ASSERT_TRUE(poked.isValid());

    // Raised on a thread of its own, the handler runs only when the queued call arrives here.
    std::thread([&] { poked.invoke(object.get(), Qt::DirectConnection); }).join();
    EXPECT_EQ(object->property("heard").toInt(), 0);
    object.reset();
    QCoreApplication::sendPostedEvents();
    // The thread's queue keeps its storage, where the proxy's address stays until later events
    // take its place; the leak check would take that stale copy for a reference.
    QObject receiver;
    for (int i = 0; i < 64; ++i)
        QCoreApplication::postEvent(&receiver, new QEvent(QEvent::User));
    QCoreApplication::sendPostedEvents(&receiver);
}

} // namespace
} // namespace quenlo
