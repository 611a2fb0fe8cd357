// The images "SoundOn" and "SoundOff" of the main window's sound button: a loudspeaker
// with sound waves, and the same loudspeaker struck out. Drawn in code in the button
// text colour of the moment, at the sizes toolbars ask for. Main thread.
#pragma once

#include <QIcon>

enum class SoundImage { SoundOn, SoundOff };

QIcon soundImage(SoundImage which);
// The image's name, "SoundOn" or "SoundOff", for tests and logs.
QString soundImageName(SoundImage which);
