#include "support/ui/accessible_tree.h"

#include <QStringList>
#include <QWindow>

#include <functional>

namespace quenlo::test {

std::vector<AccessibleNode> accessibleTree(QWindow* window)
{
    std::vector<AccessibleNode> nodes;
    std::function<void(QAccessibleInterface*, int)> walk = [&](QAccessibleInterface* node, int depth) {
        if (!node || !node->isValid() || depth > 64)
            return;
        QString value = node->text(QAccessible::Value);
        if (value.isEmpty())
            if (QAccessibleTextInterface* text = node->textInterface())
                value = text->text(0, text->characterCount());
        nodes.push_back({node->role(), node->text(QAccessible::Name), value, node->state().invisible != 0});
        for (int i = 0; i < node->childCount(); ++i)
            walk(node->child(i), depth + 1);
    };
    walk(QAccessible::queryAccessibleInterface(window), 0);
    return nodes;
}

::testing::AssertionResult readable(const std::vector<AccessibleNode>& nodes, const QString& name, const QString& value)
{
    QStringList names;
    for (const AccessibleNode& node : nodes) {
        if (node.name == name && node.value == value && !node.invisible)
            return ::testing::AssertionSuccess();
        // A name that carries the value stays out of the message as the value does.
        if (!node.name.isEmpty() && !node.name.contains(value))
            names << node.name;
    }
    const std::string asked = name.contains(value) ? std::string("(a name holding the value)") : name.toStdString();
    return ::testing::AssertionFailure() << "no visible node named \"" << asked
                                         << "\" reads the value; names in the tree: "
                                         << names.join(QStringLiteral(" | ")).toStdString();
}

} // namespace quenlo::test
