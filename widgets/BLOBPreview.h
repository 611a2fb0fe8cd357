// The picture of a read-only BLOB widget: the item's decoded Image (from the item's
// cache, or decoded from its data and cached), its black and white points set to the
// automatic ones, and its stretched 8-bit picture shown with the received file's name.
//
// DESIGN
// - Both roads, when the widget is built and on every update of the property while
//   its state is OK, ask the image view for a picture job (ImageView: one job at a time
//   per view, the newest waiting one next). The job runs on the pool: it decodes (or
//   takes the cached image), resets the points, stretches, fits the picture to the
//   view, and hops to the main thread only to install that small picture. So the main
//   thread never decodes or stretches: a 6000 x 4000 frame costs it well under a
//   millisecond, and the first frame never waits for the OpenCL program either.
// - A job reads the item's latest value when it runs, so frames that arrive while a
//   job runs are never decoded: the job after it shows the newest.
// - An Image may be used by one thread at a time. Each image has a display lock, held
//   from the point reset until the fitted copy of the picture is made, so jobs of two
//   views showing one property never stretch one image at once.
// - The item's own lock is only ever tried. A job that finds it taken (another view's
//   job decoding the same value, or a fetch) tries again a little later instead of
//   showing an empty preview, for at most kItemLockWait; the main thread never waits.
// - The widget and its image view may go away while a job runs: the show step checks
//   them on the main thread.
// - Data that gives no picture (refused, truncated, beyond the memory limit) shows its
//   reason in the view instead, and the job that decoded it logs the reason in red
//   through the model, once per value (later refreshes reuse the cached image).
#pragma once

#include "OSTRAX.h"

#include <QImage>
#include <QPointer>

#include <chrono>
#include <memory>

class PropertyWidget;
namespace widgets {
class ImageView;
}

using BLOBItemPtr = std::shared_ptr<OSTRAX::BLOBItem>;

// How long a job waits for an item's lock held elsewhere: a URL fetch may take a minute.
inline constexpr std::chrono::seconds kItemLockWait{90};

// Main thread: the build road, for a widget just built.
void startBLOBPreview(const BLOBItemPtr &item, PropertyWidget *widget, widgets::ImageView *imageView);
// Main thread: the refresh road.
void refreshBLOBPreview(const BLOBItemPtr &item, PropertyWidget *widget, widgets::ImageView *imageView);

// What a job hands to the main thread: whether an image was found for the item (Save
// is enabled then, even when the data did not decode into a picture), the picture
// fitted to the view (null: no picture) and the size of the whole picture.
struct PreparedPicture
{
    bool decoded = false;
    QImage fitted;
    QSize size;
    QString problem; // why there is no picture, when there is none
};

// The steps of a job, on the threads named.
// What a job needs to know from the main thread, read there when it is asked for.
struct PictureRequest
{
    QString format;      // the item's file extension
    QSize devicePixels;  // the view's size
    OSTRAX *model = nullptr;
    QString widgetName;  // for the log line of a value that gives no picture
};
// Pool: the whole job, with the view's ticket for it. Ends by calling the view's
// pictureJobFinished on the main thread.
void loadBLOBPreview(const BLOBItemPtr &item, const PictureRequest &request, const QPointer<PropertyWidget> &widget,
                     const QPointer<widgets::ImageView> &imageView, quint64 ticket);
// Pool: resets the points of image, stretches it and fits the picture to devicePixels.
PreparedPicture refreshBLOBImage(const std::shared_ptr<Image> &image, const QSize &devicePixels);
// Main thread: the file name, an enabled Save and the picture, when ticket is newer
// than the picture shown; without an image, an empty name, a disabled Save and no
// picture.
void showBLOBPreview(const BLOBItemPtr &item, PropertyWidget *widget, widgets::ImageView *imageView,
                     const PreparedPicture &picture, quint64 ticket);

// Pool: the image of the item's latest value: the cached one, or one decoded here from
// the item's data with the given format and cached. None without data; Busy when the
// item's lock stayed taken for `wait`.
struct PreviewImage
{
    std::shared_ptr<Image> image;
    bool busy = false;
    bool decodedHere = false; // made by this call, not taken from the cache
};
PreviewImage previewImage(OSTRAX::BLOBItem &item, const QString &format,
                          std::chrono::milliseconds wait = kItemLockWait);
