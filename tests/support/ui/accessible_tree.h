#pragma once
// The accessibility tree of a window as an assistive technology's bridge reads it: interface by
// interface, child by child from the window, with each node's role, name and value.
#include <QAccessible>
#include <QString>

#include <gtest/gtest.h>

#include <vector>

class QWindow;

namespace quenlo::test {

struct AccessibleNode {
    QAccessible::Role role;
    QString name;
    QString value; // the Value text, else what the text interface holds
    bool invisible;
};

std::vector<AccessibleNode> accessibleTree(QWindow* window);

// Whether a visible node carries this name and this value. The values read this way are often
// pairing secrets: a failure lists the names found, never the values.
::testing::AssertionResult readable(const std::vector<AccessibleNode>& nodes, const QString& name, const QString& value);

// Accessibility switched on as a screen reader's bridge switches it on, for one scope.
struct AccessibilityOn {
    AccessibilityOn() { QAccessible::setActive(true); }
    ~AccessibilityOn() { QAccessible::setActive(false); }
    AccessibilityOn(const AccessibilityOn&) = delete;
    AccessibilityOn& operator=(const AccessibilityOn&) = delete;
};

} // namespace quenlo::test
