#include "ui/common/page_navigator.h"

#include <QMetaMethod>
#include <QTimer>

namespace quenlo::ui {

PageNavigator::PageNavigator(QObject* parent) : QObject(parent) {}

PageNavigator::~PageNavigator()
{
    std::vector<SharedResult<QVariant>> open;
    for (auto it = pages_.rbegin(); it != pages_.rend(); ++it)
        open.push_back(it->result);
    pages_.clear();
    if (open.empty())
        return;
    // Not parented to this object: the results must still arrive after it is gone.
    QTimer::singleShot(0, [open = std::move(open)]() mutable {
        for (auto& result : open)
            result.resolve(QVariant());
    });
}

QCoro::Task<QVariant> PageNavigator::push(QString component, QObject* model)
{
    if (model == nullptr || indexOf(model) >= 0)
        co_return QVariant();
    Page page{component, model, model, {}};
    auto result = page.result;
    pages_.push_back(std::move(page));
    // A model destroyed while open (its owner gave up) takes its page with it.
    connect(model, &QObject::destroyed, this, [this, key = static_cast<const QObject*>(model)] {
        const int index = indexOf(key);
        if (index >= 0)
            removeAt(index, QVariant());
    });
    Q_EMIT pushed(component, model);
    Q_EMIT depthChanged();
    QVariant value = co_await result;
    co_return value;
}

int PageNavigator::indexOf(const QObject* model) const
{
    for (std::size_t i = 0; i < pages_.size(); ++i) {
        if (pages_[i].key == model)
            return static_cast<int>(i);
    }
    return -1;
}

bool PageNavigator::isTopmost(const QObject* model) const
{
    return model != nullptr && !pages_.empty() && pages_.back().key == model;
}

bool PageNavigator::contains(const QObject* model) const
{
    return model != nullptr && indexOf(model) >= 0;
}

void PageNavigator::close(const QObject* model, const QVariant& result)
{
    const int index = indexOf(model);
    if (index >= 0)
        removeAt(index, result);
}

void PageNavigator::removeAt(int index, const QVariant& value)
{
    auto result = pages_[static_cast<std::size_t>(index)].result;
    if (auto model = pages_[static_cast<std::size_t>(index)].model)
        disconnect(model, &QObject::destroyed, this, nullptr);
    pages_.erase(pages_.begin() + index);
    Q_EMIT removed(index);
    Q_EMIT depthChanged();
    // Last: the awaiting caller may push the next page or drop this navigator.
    result.resolve(value);
}

bool PageNavigator::back()
{
    if (pages_.empty())
        return false;
    QObject* model = pages_.back().model;
    if (model == nullptr) {
        removeAt(depth() - 1, QVariant());
        return true;
    }
    const QMetaObject* meta = model->metaObject();
    const int method = meta->indexOfMethod("requestClose()");
    if (method < 0) {
        removeAt(depth() - 1, QVariant());
        return true;
    }
    bool agreed = false;
    meta->method(method).invoke(model, Qt::DirectConnection, Q_RETURN_ARG(bool, agreed));
    return true;
}

void PageNavigator::closeAll()
{
    while (!pages_.empty())
        removeAt(depth() - 1, QVariant());
}

QString PageNavigator::componentAt(int index) const
{
    if (index < 0 || index >= depth())
        return {};
    return pages_[static_cast<std::size_t>(index)].component;
}

QObject* PageNavigator::modelAt(int index) const
{
    if (index < 0 || index >= depth())
        return nullptr;
    return pages_[static_cast<std::size_t>(index)].model;
}

} // namespace quenlo::ui
