#include "BLOBPreview.h"

#include "ElidedLabel.h"
#include "ImageView.h"
#include "ItemValues.h"
#include "MainThread.h"
#include "PropertyWidget.h"

#include "Assert.h"
#include "Dispatch.h"
#include "Image.h"

#include <QElapsedTimer>
#include <QPushButton>
#include <QUrl>

#include <mutex>
#include <thread>
#include <unordered_map>

using namespace widgets;

namespace {

// How often a job tries an item's lock that another reader holds.
constexpr std::chrono::milliseconds kItemLockRetry{5};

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

// Both roads: a picture job for the view, run on the pool when the view's turn comes.
void askForPicture(const BLOBItemPtr &item, PropertyWidget *widget, ImageView *imageView)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    PictureRequest request;
    request.format = item->fileExtension(); // reads the record: main thread
    request.devicePixels = imageView->devicePixelSize();
    request.model = widget->ostrax;
    request.widgetName = widget->name;
    imageView->requestPictureJob([item, request, widget = QPointer<PropertyWidget>(widget),
                                  view = QPointer<ImageView>(imageView)](quint64 ticket) {
        runInBackground([=] { loadBLOBPreview(item, request, widget, view, ticket); });
    });
}

} // namespace

PreviewImage previewImage(OSTRAX::BLOBItem &item, const QString &format, std::chrono::milliseconds wait)
{
    SOFT_ASSERT(!platform::isMainThread(), return {});
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        // The latest value (the main thread copies it, or it is fetched from the URL).
        const std::optional<QByteArray> data = item.blobData();
        std::unique_lock decoding(item.lock, std::try_to_lock);
        if (decoding.owns_lock()) {
            // Held here, the slots stay as they are; they must still hold what was read,
            // else an update came in between (its value is read on the next round).
            const std::optional<QByteArray> cached = item.cachedValue();
            if (!data && !cached)
                return {};
            if (data && cached && cached->constData() == data->constData()) {
                if (std::shared_ptr<Image> image = item.cachedImage())
                    return {image};
                auto image = std::make_shared<Image>(*data, format);
                item.setCachedImage(image);
                return {image, false, true};
            }
            decoding.unlock();
        }
        if (waited.elapsed() > wait.count())
            return {nullptr, true};
        std::this_thread::sleep_for(kItemLockRetry);
    }
}

void startBLOBPreview(const BLOBItemPtr &item, PropertyWidget *widget, ImageView *imageView)
{
    askForPicture(item, widget, imageView);
}

void refreshBLOBPreview(const BLOBItemPtr &item, PropertyWidget *widget, ImageView *imageView)
{
    askForPicture(item, widget, imageView);
}

void loadBLOBPreview(const BLOBItemPtr &item, const PictureRequest &request, const QPointer<PropertyWidget> &widget,
                     const QPointer<ImageView> &imageView, quint64 ticket)
{
    const PreviewImage found = previewImage(*item, request.format);
    PreparedPicture picture;
    if (found.image)
        picture = refreshBLOBImage(found.image, request.devicePixels);
    if (found.decodedHere && !picture.problem.isEmpty() && request.model)
        request.model->log(request.widgetName + QStringLiteral(": no picture: ") + picture.problem, LogColor::SystemRed,
                           false);
    runOnMainSync([&] {
        if (!imageView)
            return;
        // A job that waited in vain for the item leaves the preview as it is.
        if (widget && !found.busy)
            showBLOBPreview(item, widget, imageView, picture, ticket);
        imageView->pictureJobFinished();
    });
}

PreparedPicture refreshBLOBImage(const std::shared_ptr<Image> &image, const QSize &devicePixels)
{
    const std::shared_ptr<std::mutex> lock = displayLock(image);
    std::lock_guard showing(*lock);
    resetPoints(*image);
    const QImage stretched = image->stretchedImage();
    // The fitted copy is made before the lock is let go: the next stretch of this image
    // rewrites the stretched picture's pixels.
    return {true, ImageView::fittedPicture(stretched, devicePixels), stretched.size(),
            stretched.isNull() ? image->problem() : QString()};
}

void showBLOBPreview(const BLOBItemPtr &item, PropertyWidget *widget, ImageView *imageView,
                     const PreparedPicture &picture, quint64 ticket)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    if (!imageView->isNewerThanShown(ticket))
        return;
    imageView->noteShown(ticket);
    setFileName(widget, picture.decoded ? fileNameOf(*item) : QString());
    setSaveEnabled(widget, picture.decoded);
    if (picture.fitted.isNull() && !picture.problem.isEmpty())
        imageView->showMessage(picture.problem);
    else
        imageView->showFitted(picture.fitted, picture.size);
}
