#pragma once
// A list for a QML Repeater or ListView whose rows are maps with a key field (a phone's id, say).
// A plain QVariantList property makes the view destroy and rebuild every delegate on each change,
// so a press on a delegate's button is lost when any row changes before the release, and hover
// and focus reset. This model changes rows in place: a row whose key stays keeps its delegate and
// only its values change; rows whose keys come or go are inserted or removed.
//
// Delegates read a row as `required property var modelData`, as with a list.
#include <QAbstractListModel>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace quenlo::ui {

class KeyedListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("given by a page model")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    explicit KeyedListModel(QString keyField, QObject* parent = nullptr);

    // Makes the list equal to rows (each a QVariantMap with the key field), with the fewest changes.
    void setRows(const QVariantList& rows);
    const QVariantList& rows() const { return rows_; }
    int count() const { return static_cast<int>(rows_.size()); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void countChanged();

private:
    QString keyOf(const QVariant& row) const;

    QString keyField_;
    QVariantList rows_;
};

} // namespace quenlo::ui
