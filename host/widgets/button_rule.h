// The rule every window of the host keeps: a button is drawn by one of the widgets here (a
// HostButton, a MenuRow, a LinkButton or a SymbolButton), or it is a check box or radio button,
// or part of a control that draws its own (a tool bar's, a tab bar's scroll arrows, a field's
// clear button). The windows' layout reports name every button that breaks it. Main thread only.
#pragma once

class QAbstractButton;

namespace qm::host::widgets {

bool followsButtonStyle(const QAbstractButton* button);

}  // namespace qm::host::widgets
