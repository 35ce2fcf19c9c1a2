#include "ui/account/profile_avatar.h"

#include <QPainter>
#include <QPainterPath>

namespace quenlo::ui {

QString maskedAccountEmail(const QString& email)
{
    static const QString kBullets = QStringLiteral("•••");
    const qsizetype at = email.lastIndexOf(u'@');
    if (at <= 0 || at == email.size() - 1)
        return kBullets;
    const QString local = email.left(at);
    // The first code point: a surrogate pair is one, a lone surrogate counts as one of its own.
    const qsizetype first = local.size() > 1 && local[0].isHighSurrogate() && local[1].isLowSurrogate() ? 2 : 1;
    const QString prefix = local.size() > first ? local.left(first) : QString();
    return prefix + kBullets + email.mid(at);
}

ProfileAvatarImage::ProfileAvatarImage(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

void ProfileAvatarImage::setPhoto(const QByteArray& photo)
{
    if (photo == photo_)
        return;
    photo_ = photo;
    // Decoded once here, not on every paint; a photo that does not decode leaves no image.
    image_ = photo_.isEmpty() ? QImage() : QImage::fromData(photo_);
    update();
    Q_EMIT photoChanged();
}

void ProfileAvatarImage::paint(QPainter* painter)
{
    if (image_.isNull())
        return;
    const qreal side = std::min(width(), height());
    if (side <= 0)
        return;
    const QRectF square((width() - side) / 2, (height() - side) / 2, side, side);
    QPainterPath circle;
    circle.addEllipse(square);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->setClipPath(circle);
    // Crop the longer side so the photo fills the square without stretching.
    const qreal scale = std::max(side / image_.width(), side / image_.height());
    const QSizeF drawn(image_.width() * scale, image_.height() * scale);
    const QRectF target(square.center().x() - drawn.width() / 2, square.center().y() - drawn.height() / 2,
                        drawn.width(), drawn.height());
    painter->drawImage(target, image_);
}

} // namespace quenlo::ui
