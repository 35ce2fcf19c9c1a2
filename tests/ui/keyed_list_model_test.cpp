// The phone cards' list model: rows change in place by key, so views keep their delegates.
#include "ui/common/keyed_list_model.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenlo {
namespace {

QVariantList rowsOf(const std::vector<std::pair<const char*, const char*>>& rows)
{
    QVariantList out;
    for (const auto& [id, status] : rows)
        out.push_back(QVariantMap{{QStringLiteral("id"), QString::fromUtf8(id)},
                                  {QStringLiteral("status"), QString::fromUtf8(status)}});
    return out;
}

TEST(KeyedListModel, ChangesRowsByKeyWithTheFewestSteps)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> before;
        std::vector<std::pair<const char*, const char*>> after;
        int inserted;
        int removed;
        int moved;
        int changed;
        bool reset;
    } cases[] = {
        {"a value changes in place", {{"a", "idle"}, {"b", "idle"}}, {{"a", "idle"}, {"b", "mouse"}}, 0, 0, 0, 1, false},
        {"nothing changes", {{"a", "idle"}}, {{"a", "idle"}}, 0, 0, 0, 0, false},
        {"a phone comes", {{"a", "idle"}}, {{"a", "idle"}, {"b", "idle"}}, 1, 0, 0, 0, false},
        {"a phone comes first", {{"a", "idle"}}, {{"b", "idle"}, {"a", "idle"}}, 1, 0, 0, 0, false},
        {"a phone goes", {{"a", "idle"}, {"b", "idle"}, {"c", "idle"}}, {{"a", "idle"}, {"c", "mouse"}}, 0, 1, 0, 1, false},
        {"every phone goes", {{"a", "idle"}, {"b", "idle"}}, {}, 0, 2, 0, 0, false},
        {"two phones swap", {{"a", "idle"}, {"b", "idle"}}, {{"b", "idle"}, {"a", "idle"}}, 0, 0, 1, 0, false},
        {"one key twice", {{"a", "idle"}}, {{"a", "idle"}, {"a", "mouse"}}, 1, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ui::KeyedListModel model(QStringLiteral("id"));
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
        model.setRows(rowsOf(c.before));
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        model.setRows(rowsOf(c.after));

        EXPECT_EQ(model.rows(), rowsOf(c.after));
        ASSERT_EQ(model.rowCount(), static_cast<int>(c.after.size()));
        for (int i = 0; i < model.rowCount(); ++i)
            EXPECT_EQ(model.data(model.index(i), model.roleNames().key("modelData")), rowsOf(c.after)[i]);
        const auto rowsIn = [](const QSignalSpy& spy) {
            int rows = 0;
            for (const QList<QVariant>& signal : spy)
                rows += signal.at(2).toInt() - signal.at(1).toInt() + 1;
            return rows;
        };
        EXPECT_EQ(rowsIn(inserted), c.inserted);
        EXPECT_EQ(rowsIn(removed), c.removed);
        EXPECT_EQ(moved.count(), c.moved);
        EXPECT_EQ(changed.count(), c.changed);
        EXPECT_EQ(reset.count(), c.reset ? 1 : 0);
    }
}

} // namespace
} // namespace quenlo
