#pragma once
// Contrast as the window draws it: the WCAG relative luminance and contrast ratio of colours, and
// the strongest contrast found in a grabbed window's pixels, inside an item or along its edge.
#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QRect>

#include <algorithm>
#include <cmath>
#include <map>

namespace quenlo::test {

inline double relativeLuminance(const QColor& colour)
{
    const auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

inline double contrastRatio(const QColor& a, const QColor& b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The pixels of `box` (scene coordinates) in `shot`, within the picture.
inline QRect scenePixels(const QImage& shot, const QRectF& box)
{
    const qreal ratio = shot.devicePixelRatio();
    return QRect(QPoint(int(box.left() * ratio), int(box.top() * ratio)),
                 QPoint(int(box.right() * ratio), int(box.bottom() * ratio)))
        .intersected(shot.rect());
}

inline QRectF sceneBox(const QQuickItem& item)
{
    return item.mapRectToScene(QRectF(0, 0, item.width(), item.height()));
}

// Inside `pixels`, the strongest contrast of any pixel against the commonest colour there (the
// fill or background a text or glyph is drawn on), which goes to `fill` when given.
inline double strongestAgainstCommonest(const QImage& shot, const QRect& pixels, QColor* fill = nullptr)
{
    std::map<QRgb, int> counts;
    for (int y = pixels.top(); y < pixels.bottom(); ++y)
        for (int x = pixels.left(); x < pixels.right(); ++x)
            ++counts[shot.pixel(x, y)];
    if (counts.empty())
        return 1.0;
    const QColor common = QColor::fromRgb(
        std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first);
    if (fill)
        *fill = common;
    double best = 1.0;
    for (const auto& [rgb, count] : counts)
        best = std::max(best, contrastRatio(QColor::fromRgb(rgb), common));
    return best;
}

// Along the edge of `item` as drawn (a ring `depth` pixels deep just inside it), the strongest
// contrast of any pixel against `around` (what lies outside the item).
inline double strongestEdgeContrast(const QImage& shot, const QQuickItem& item, const QColor& around, int depth = 3)
{
    const QRectF box = sceneBox(item);
    const qreal ratio = shot.devicePixelRatio();
    const QRect pixels(QPoint(int(box.left() * ratio), int(box.top() * ratio)),
                       QPoint(int(box.right() * ratio) - 1, int(box.bottom() * ratio) - 1));
    double best = 1.0;
    for (int y = pixels.top(); y <= pixels.bottom(); ++y)
        for (int x = pixels.left(); x <= pixels.right(); ++x) {
            const bool edge = x - pixels.left() < depth || pixels.right() - x < depth || y - pixels.top() < depth
                || pixels.bottom() - y < depth;
            if (edge && shot.rect().contains(x, y))
                best = std::max(best, contrastRatio(shot.pixelColor(x, y), around));
        }
    return best;
}

} // namespace quenlo::test
