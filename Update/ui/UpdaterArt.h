#pragma once
// The updater's pictures, drawn here: the program icon, the step icons (running, done, failed) and
// the side picture of the update dialog. Also the dialog-unit scale of the dialogs' layouts.
#include <QIcon>
#include <QPixmap>
#include <QRect>

namespace upd::ui {

QIcon ProgramIcon();               // the program icon
QPixmap StepIcon(int state);       // kStepRunning, kStepDone, kStepFailed; null for idle
QPixmap SidePicture(QSize size);   // the bitmap beside the step rows

// A rectangle given in dialog units (x, y, width, height) in pixels, for the dialogs' 9-point font.
QRect DialogUnits(int x, int y, int w, int h);

}  // namespace upd::ui
