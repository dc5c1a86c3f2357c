#pragma once

#include <QIcon>
#include <QList>
#include <QString>

// The sizes, besides 16, at which resources/draw_icons.py draws each tray
// image, below ":/tray/" (":/tray/app32.png", ":/tray/app32_warning.png").
QList<int> TrayImageSizes();

// The tray image of a 16 px resource (":/app16.png", ":/app16_warning.png")
// with that drawing at every other size, so a tray of any size and scale
// gets pixels drawn for it instead of the 16 px art enlarged. Painted into
// a window (Qt's embedded icon), it puts the largest drawing that fits the
// window's real pixels there pixel for pixel, also at a fractional scale.
QIcon TrayImage(const QString &resource16);
