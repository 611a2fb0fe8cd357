// The picture of a read-only BLOB widget: the item's decoded Image (from the item's
// cache, or decoded from its data and cached), its black and white points set to the
// automatic ones, and its stretched 8-bit picture shown with the received file's name.
//
// DESIGN
// - Build road: when the widget is built, decoding and stretching run on the pool; the
//   result is shown through a synchronous hop to the main thread.
// - Refresh road: on every update of the property while its state is OK, a new BLOB is
//   decoded on the main thread; the point reset runs on the pool, then the picture is
//   stretched and shown on the main thread.
// - An Image may be used by one thread at a time. Each image has a display lock, held
//   by the pool job of either road from the point reset until its picture has been
//   shown, so a stretch never overlaps another on the same image and a picture is not
//   rewritten before the main thread has copied it. The main thread never waits for
//   that lock: it stretches only inside the hop of the job that holds it.
// - The item's own lock is only ever tried: a road that finds the item being decoded
//   elsewhere goes on without an image.
// - The widget and its image view may go away while a job runs: the show steps check
//   them on the main thread.
// - Jobs of both roads may finish out of order: each road takes a ticket from the image
//   view when it begins, and a job shows its picture only while its ticket is the
//   view's newest. A refresh that found no image has the newest ticket too, so the
//   preview stays empty until the next update, even when an older job finishes later.
#pragma once

#include "OSTRAX.h"

#include <QImage>
#include <QPointer>

#include <memory>

class PropertyWidget;
namespace widgets {
class ImageView;
}

using BLOBItemPtr = std::shared_ptr<OSTRAX::BLOBItem>;

// Main thread: the build road, started on the pool for a widget just built.
void startBLOBPreview(const BLOBItemPtr &item, PropertyWidget *widget, widgets::ImageView *imageView);
// Main thread: the refresh road.
void refreshBLOBPreview(const BLOBItemPtr &item, PropertyWidget *widget, widgets::ImageView *imageView);

// The steps of the two roads, for the threads named.
// Pool: decodes (or takes the cached image), resets the points, stretches and shows.
// format is the item's file extension, read on the main thread when the road began;
// ticket the view's ticket taken then.
void loadBLOBPreview(const BLOBItemPtr &item, const QString &format, const QPointer<PropertyWidget> &widget,
                     const QPointer<widgets::ImageView> &imageView, quint64 ticket);
// Pool: resets the points of image, then shows it.
void refreshBLOBImage(const std::shared_ptr<Image> &image, const BLOBItemPtr &item,
                      const QPointer<PropertyWidget> &widget, const QPointer<widgets::ImageView> &imageView,
                      quint64 ticket);
// Main thread: the file name, an enabled Save and the picture given.
void showBLOBPreview(const BLOBItemPtr &item, PropertyWidget *widget, widgets::ImageView *imageView,
                     const QImage &picture);
// Main thread: the same, with the image stretched here.
void showBLOBImage(const BLOBItemPtr &item, PropertyWidget *widget, widgets::ImageView *imageView,
                   const std::shared_ptr<Image> &image);

// Any thread: the item's cached image, or one decoded from its data with the given
// format and cached; none without data or while the item's lock is held elsewhere.
std::shared_ptr<Image> cachedBLOBImage(OSTRAX::BLOBItem &item, const QString &format);
