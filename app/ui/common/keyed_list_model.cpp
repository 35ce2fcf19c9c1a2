#include "ui/common/keyed_list_model.h"

#include <QSet>

namespace quenlo::ui {
namespace {

constexpr int kRowRole = Qt::UserRole + 1;

} // namespace

KeyedListModel::KeyedListModel(QString keyField, QObject* parent)
    : QAbstractListModel(parent), keyField_(std::move(keyField))
{
}

QString KeyedListModel::keyOf(const QVariant& row) const
{
    return row.toMap().value(keyField_).toString();
}

void KeyedListModel::setRows(const QVariantList& rows)
{
    const int before = count();
    QSet<QString> wanted;
    for (const QVariant& row : rows)
        wanted.insert(keyOf(row));
    // Rows whose key is gone, from the end so the indexes ahead stay right.
    for (int i = count() - 1; i >= 0; --i) {
        if (wanted.contains(keyOf(rows_[i])))
            continue;
        beginRemoveRows(QModelIndex(), i, i);
        rows_.removeAt(i);
        endRemoveRows();
    }
    // Walk the wanted order: a row already at its place changes in place, a new key is inserted
    // there, and a kept key found further on is moved up.
    for (int i = 0; i < rows.size(); ++i) {
        const QString key = keyOf(rows[i]);
        int at = -1;
        for (int j = i; j < count(); ++j) {
            if (keyOf(rows_[j]) == key) {
                at = j;
                break;
            }
        }
        if (at < 0) {
            beginInsertRows(QModelIndex(), i, i);
            rows_.insert(i, rows[i]);
            endInsertRows();
            continue;
        }
        if (at != i) {
            beginMoveRows(QModelIndex(), at, at, QModelIndex(), i);
            rows_.move(at, i);
            endMoveRows();
        }
        if (rows_[i] != rows[i]) {
            rows_[i] = rows[i];
            const QModelIndex changed = index(i);
            Q_EMIT dataChanged(changed, changed, {kRowRole});
        }
    }
    // Two rows of one key in the wanted list leave a surplus at the end.
    if (count() > rows.size()) {
        beginRemoveRows(QModelIndex(), static_cast<int>(rows.size()), count() - 1);
        rows_.erase(rows_.begin() + rows.size(), rows_.end());
        endRemoveRows();
    }
    if (count() != before)
        Q_EMIT countChanged();
}

int KeyedListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : count();
}

QVariant KeyedListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= count() || role != kRowRole)
        return {};
    return rows_[index.row()];
}

QHash<int, QByteArray> KeyedListModel::roleNames() const
{
    return {{kRowRole, QByteArrayLiteral("modelData")}};
}

} // namespace quenlo::ui
