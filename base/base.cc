// Anchors the qv_base library while its areas are filled in.
