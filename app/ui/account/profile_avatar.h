#pragma once
// What several account screens share: the masked form of the account's e-mail address and the
// round picture of the local profile's photo (`ProfileAvatar` in QML, which draws the person
// symbol when there is no photo or it cannot be decoded; this item paints the photo itself).
#include <QByteArray>
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace quenlo::ui {

// "•••" for a text without "@" or with its last "@" first or last; otherwise the first code point
// of the local part when it holds two or more code points, "•••", and the text from the last "@"
// on (the domain is always shown whole). Positions count UTF-16 code units.
QString maskedAccountEmail(const QString& email);

// The photo's bytes (a JPEG) decoded and painted into the item's square, cropped to fill it and
// clipped to the inscribed circle. `decoded` is false without bytes or when they do not decode;
// nothing is painted then.
class ProfileAvatarImage : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QByteArray photo READ photo WRITE setPhoto NOTIFY photoChanged)
    Q_PROPERTY(bool decoded READ decoded NOTIFY photoChanged)
public:
    explicit ProfileAvatarImage(QQuickItem* parent = nullptr);

    QByteArray photo() const { return photo_; }
    void setPhoto(const QByteArray& photo);
    bool decoded() const { return !image_.isNull(); }

    void paint(QPainter* painter) override;

Q_SIGNALS:
    void photoChanged();

private:
    QByteArray photo_;
    QImage image_;
};

} // namespace quenlo::ui
