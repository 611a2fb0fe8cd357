#include "BLOBPreview.h"

#include "ElidedLabel.h"
#include "ImageView.h"
#include "ItemValues.h"
#include "PropertyWidget.h"

#include "Assert.h"
#include "Dispatch.h"
#include "Image.h"

#include <QPushButton>
#include <QUrl>

#include <mutex>
#include <unordered_map>

using namespace widgets;

namespace {

// One lock per image for its display state (points, stretch, the picture handed out).
// Kept beside the images, which have no lock of their own; entries of images gone are
// swept as the table grows.
std::shared_ptr<std::mutex> displayLock(const std::shared_ptr<Image> &image)
{
    static std::mutex tableGuard;
    static std::unordered_map<const Image *, std::pair<std::weak_ptr<Image>, std::shared_ptr<std::mutex>>> table;
    std::lock_guard guard(tableGuard);
    auto found = table.find(image.get());
    if (found != table.end() && found->second.first.lock() == image)
        return found->second.second;
    if (table.size() > 64) {
        for (auto it = table.begin(); it != table.end();) {
            // An image that is gone needs no lock; a holder keeps its own reference.
            it = it->second.first.expired() ? table.erase(it) : std::next(it);
        }
    }
    auto lock = std::make_shared<std::mutex>();
    table[image.get()] = {image, lock};
    return lock;
}

void resetPoints(Image &image)
{
    image.setBlackPoint(image.autoBlackPoint());
    image.setWhitePoint(image.autoWhitePoint());
}

// The last path component of the item's URL, or empty when the URL does not parse.
QString fileNameOf(const OSTRAX::BLOBItem &item)
{
    const QString text = blobUrl(item);
    if (text.isEmpty())
        return QString();
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() ? url.fileName() : QString();
}

void setFileName(PropertyWidget *widget, const QString &text)
{
    if (auto *label = qobject_cast<ElidedLabel *>(widget->textField.data()))
        label->setText(text);
}

void setSaveEnabled(PropertyWidget *widget, bool enabled)
{
    if (widget->button3)
        widget->button3->setEnabled(enabled);
}

} // namespace

std::shared_ptr<Image> cachedBLOBImage(OSTRAX::BLOBItem &item, const QString &format)
{
    if (std::shared_ptr<Image> cached = item.cachedImage())
        return cached;
    const std::optional<QByteArray> data = item.blobData();
    if (!data)
        return nullptr;
    std::unique_lock decoding(item.lock, std::try_to_lock);
    if (!decoding.owns_lock())
        return nullptr;
    auto image = std::make_shared<Image>(*data, format);
    item.setCachedImage(image);
    return image;
}

void startBLOBPreview(const BLOBItemPtr &item, PropertyWidget *widget, ImageView *imageView)
{
    SOFT_ASSERT(dispatch::isMainThread(), return);
    const QString format = item->fileExtension(); // reads the record: main thread
    const quint64 ticket = imageView->takeTicket();
    runInBackground(
        [item, format, widget = QPointer<PropertyWidget>(widget), view = QPointer<ImageView>(imageView), ticket] {
            loadBLOBPreview(item, format, widget, view, ticket);
        });
}

void loadBLOBPreview(const BLOBItemPtr &item, const QString &format, const QPointer<PropertyWidget> &widget,
                     const QPointer<ImageView> &imageView, quint64 ticket)
{
    const std::shared_ptr<Image> image = cachedBLOBImage(*item, format);
    if (!image)
        return; // the view stays empty and Save disabled
    const std::shared_ptr<std::mutex> lock = displayLock(image);
    std::lock_guard showing(*lock);
    resetPoints(*image);
    const QImage picture = image->stretchedImage(); // off the main thread
    runOnMainSync([&] {
        if (widget && imageView && imageView->isNewestTicket(ticket))
            showBLOBPreview(item, widget, imageView, picture);
    });
}

void refreshBLOBPreview(const BLOBItemPtr &item, PropertyWidget *widget, ImageView *imageView)
{
    SOFT_ASSERT(dispatch::isMainThread(), return);
    const std::shared_ptr<Image> image = cachedBLOBImage(*item, item->fileExtension());
    const quint64 ticket = imageView->takeTicket();
    if (!image) {
        setFileName(widget, QString());
        setSaveEnabled(widget, false);
        imageView->setImage(QImage());
        return;
    }
    runInBackground(
        [image, item, widget = QPointer<PropertyWidget>(widget), view = QPointer<ImageView>(imageView), ticket] {
            refreshBLOBImage(image, item, widget, view, ticket);
        });
}

void refreshBLOBImage(const std::shared_ptr<Image> &image, const BLOBItemPtr &item,
                      const QPointer<PropertyWidget> &widget, const QPointer<ImageView> &imageView, quint64 ticket)
{
    const std::shared_ptr<std::mutex> lock = displayLock(image);
    std::lock_guard showing(*lock);
    resetPoints(*image);
    runOnMainSync([&] {
        if (widget && imageView && imageView->isNewestTicket(ticket))
            showBLOBImage(item, widget, imageView, image);
    });
}

void showBLOBPreview(const BLOBItemPtr &item, PropertyWidget *widget, ImageView *imageView, const QImage &picture)
{
    SOFT_ASSERT(dispatch::isMainThread(), return);
    setFileName(widget, fileNameOf(*item));
    setSaveEnabled(widget, true);
    imageView->setImage(picture); // copied into a pixmap before the lock is let go
}

void showBLOBImage(const BLOBItemPtr &item, PropertyWidget *widget, ImageView *imageView,
                   const std::shared_ptr<Image> &image)
{
    SOFT_ASSERT(dispatch::isMainThread(), return);
    setFileName(widget, fileNameOf(*item));
    setSaveEnabled(widget, true);
    imageView->setImage(image->stretchedImage());
}
