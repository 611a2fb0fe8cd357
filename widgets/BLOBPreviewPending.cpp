// Until the image display is in the tree: BLOB widgets keep an empty preview.
#include "BLOBPreview.h"

void startBLOBPreview(const BLOBItemPtr &, PropertyWidget *, widgets::ImageView *)
{
}

void refreshBLOBPreview(const BLOBItemPtr &, PropertyWidget *, widgets::ImageView *)
{
}
