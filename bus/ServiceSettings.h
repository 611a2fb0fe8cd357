// The settings that name the local server's Bonjour service, read anew at every use.
// Any thread.
#pragma once

#include <QString>

// "ostraxServiceName" when it holds a text, else the product name.
QString serviceNameSetting();
// "ostraxServiceType" when it holds a text, else "_ostrax._tcp".
QString serviceTypeSetting();
