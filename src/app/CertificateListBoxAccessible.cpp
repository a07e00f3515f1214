/*
 * Mirrors a certificate list box as an ATK list object with one child object per row. Attach marks
 * the widget and hooks its class; the list object is made on the first request and filled with the
 * rows present by then. From then on the report functions keep the row array in step with the box
 * and emit the matching signals, while states, extents and selection are read from the box at the
 * time of asking. Detach cuts the links in both directions, so objects that a screen reader still
 * holds no longer reach the destroyed box.
 */
#include "app/CertificateListBoxAccessible.h"

#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>

#include "app/CertificateListBox.h"

// GTK makes a window's accessible object through its widget class, and the toolkit draws the
// list in a widget class of its own that every one of its windows shares, with nothing to say
// per window. So that class's maker is wrapped once: the widget of a certificate list gets the
// list object below, every other widget what the toolkit would have made.

namespace {

// ---- one row ---------------------------------------------------------------------------------

struct PvRowAccessible {
    // Must stay the first member: GObject treats a pointer to this struct as a pointer to its
    // parent type.
    AtkObject parent;
    // The list's object, which holds the row; null once the row has left the list. Not a
    // reference: the list holds its rows, and a row that held its list would keep both alive.
    AtkObject* owner;
    // Counted from 0. It keeps its old value after the row has left, so check owner before relying
    // on it.
    int index;
};

struct PvRowAccessibleClass {
    AtkObjectClass parent;
};

// ---- the list --------------------------------------------------------------------------------

struct PvListAccessible {
    GtkWidgetAccessible parent;
    // Null once the list is gone.
    CertificateListBox* list;
    // The rows' objects, in order; each holds one reference.
    GPtrArray* rows;
};

struct PvListAccessibleClass {
    GtkWidgetAccessibleClass parent;
};

// Declared ahead because the type macros below refer to them before their definitions.
void pv_row_component_init(AtkComponentIface* iface);
void pv_list_selection_init(AtkSelectionIface* iface);

G_DEFINE_TYPE_WITH_CODE(PvRowAccessible, pv_row_accessible, ATK_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_COMPONENT, pv_row_component_init))

G_DEFINE_TYPE_WITH_CODE(PvListAccessible, pv_list_accessible, GTK_TYPE_WIDGET_ACCESSIBLE,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_SELECTION, pv_list_selection_init))

PvRowAccessible* AsRow(gpointer object) { return reinterpret_cast<PvRowAccessible*>(object); }
PvListAccessible* AsList(gpointer object) { return reinterpret_cast<PvListAccessible*>(object); }

// Null in two cases: the row has left its list (no owner), or the list object has outlived its box
// (owner set, its list null). Row callbacks have to allow for both.
CertificateListBox* ListOf(PvRowAccessible* row) {
    return row->owner ? AsList(row->owner)->list : nullptr;
}

// ---- row behaviour ---------------------------------------------------------------------------

void pv_row_accessible_init(PvRowAccessible* row) {
    row->owner = nullptr;
    row->index = -1;
}

AtkObject* RowParent(AtkObject* object) { return AsRow(object)->owner; }

gint RowIndex(AtkObject* object) {
    PvRowAccessible* row = AsRow(object);
    return row->owner ? row->index : -1;
}

// Builds a new state set, which the caller owns. A row without a list reports DEFUNCT and nothing
// else.
AtkStateSet* RowStates(AtkObject* object) {
    PvRowAccessible* row = AsRow(object);
    AtkStateSet* states = atk_state_set_new();
    CertificateListBox* list = ListOf(row);
    if (list == nullptr) {
        atk_state_set_add_state(states, ATK_STATE_DEFUNCT);
        return states;
    }
    for (AtkStateType state : {ATK_STATE_ENABLED, ATK_STATE_SENSITIVE, ATK_STATE_VISIBLE,
                               ATK_STATE_SELECTABLE, ATK_STATE_FOCUSABLE})
        atk_state_set_add_state(states, state);
    // A row scrolled out of view stays VISIBLE but lacks SHOWING, which is how ATK tells the two
    // apart.
    if (!list->RowOnScreen(row->index).IsEmpty())
        atk_state_set_add_state(states, ATK_STATE_SHOWING);
    // The keyboard focus belongs to the list widget as a whole, so the selected row stands in as
    // the focused item while the list has it.
    if (list->GetSelection() == row->index) {
        atk_state_set_add_state(states, ATK_STATE_SELECTED);
        if (list->HasFocus()) atk_state_set_add_state(states, ATK_STATE_FOCUSED);
    }
    return states;
}

// Prepends one name and value pair and returns the new head, so the result must replace the old
// set. Struct and strings come from GLib's allocator because ATK frees an attribute set with
// g_free.
AtkAttributeSet* Attribute(AtkAttributeSet* set, const char* name, int value) {
    auto* attribute = static_cast<AtkAttribute*>(g_malloc(sizeof(AtkAttribute)));
    attribute->name = g_strdup(name);
    attribute->value = g_strdup_printf("%d", value);
    return g_slist_prepend(set, attribute);
}

// The row's place, which screen readers say as "N of M".
AtkAttributeSet* RowAttributes(AtkObject* object) {
    PvRowAccessible* row = AsRow(object);
    CertificateListBox* list = ListOf(row);
    if (list == nullptr) return nullptr;
    AtkAttributeSet* set = Attribute(nullptr, "setsize", list->RowCount());
    // posinset counts from 1: index 2 in a list of 5 gives posinset 3 and setsize 5.
    return Attribute(set, "posinset", row->index + 1);
}

// Takes the row's visible rectangle in screen coordinates and subtracts the origin of the
// requested system. For screen coordinates the origin stays (0, 0); a row at screen x 340 in a
// window starting at x 300 is reported at 40. A row with no visible part gets position 0, 0.
void RowExtents(AtkComponent* component, gint* x, gint* y, gint* width, gint* height,
                AtkCoordType coordinates) {
    PvRowAccessible* row = AsRow(component);
    CertificateListBox* list = ListOf(row);
    const wxRect rect = list ? list->RowOnScreen(row->index) : wxRect();
    wxPoint origin;
    if (list && coordinates == ATK_XY_WINDOW) {
        GdkWindow* window =
            gtk_widget_get_window(gtk_widget_get_toplevel(list->GetConnectWidget()));
        // A toplevel that is not yet realized has no GdkWindow; the origin then stays at zero.
        if (window) gdk_window_get_origin(window, &origin.x, &origin.y);
    } else if (list && coordinates == ATK_XY_PARENT) {
        // The list's object is its client area's.
        origin = list->ClientToScreen(wxPoint(0, 0));
    }
    *x = rect.IsEmpty() ? 0 : rect.x - origin.x;
    *y = rect.IsEmpty() ? 0 : rect.y - origin.y;
    *width = rect.width;
    *height = rect.height;
}

void pv_row_accessible_class_init(PvRowAccessibleClass* klass) {
    AtkObjectClass* object = ATK_OBJECT_CLASS(klass);
    object->get_parent = RowParent;
    object->get_index_in_parent = RowIndex;
    object->ref_state_set = RowStates;
    object->get_attributes = RowAttributes;
}

void pv_row_component_init(AtkComponentIface* iface) { iface->get_extents = RowExtents; }

// Returns the row with one reference, which passes to the rows array in AddRows. The name is
// copied from the card here, so unlike the states it is not read again later.
PvRowAccessible* NewRow(PvListAccessible* owner, int index) {
    PvRowAccessible* row = AsRow(g_object_new(pv_row_accessible_get_type(), nullptr));
    row->owner = ATK_OBJECT(owner);
    row->index = index;
    atk_object_set_role(ATK_OBJECT(row), ATK_ROLE_LIST_ITEM);
    atk_object_set_name(ATK_OBJECT(row), owner->list->RowText(index).c_str());
    return row;
}

// The row has left the list: whoever still holds it learns that it is gone.
void Orphan(gpointer object) {
    PvRowAccessible* row = AsRow(object);
    // Cleared before the notification, so that a listener asking for the states in reply already
    // gets DEFUNCT.
    row->owner = nullptr;
    atk_object_notify_state_change(ATK_OBJECT(row), ATK_STATE_DEFUNCT, TRUE);
    g_object_unref(row);
}

// ---- list behaviour --------------------------------------------------------------------------

PvRowAccessible* RowAt(PvListAccessible* list, int index) {
    // The sign is tested before the cast, so wxNOT_FOUND (-1) means no row instead of a huge
    // unsigned index. Callers can therefore pass a selection unchecked.
    if (index < 0 || static_cast<guint>(index) >= list->rows->len) return nullptr;
    return AsRow(g_ptr_array_index(list->rows, index));
}

void pv_list_accessible_init(PvListAccessible* list) {
    list->list = nullptr;
    // With Orphan as the free function, shrinking or releasing the array also cuts off the rows
    // and drops its references to them.
    list->rows = g_ptr_array_new_with_free_func(Orphan);
}

void ListInitialize(AtkObject* object, gpointer widget) {
    ATK_OBJECT_CLASS(pv_list_accessible_parent_class)->initialize(object, widget);
    // Set after the parent's initialize, so that nothing it does to the role can override this.
    object->role = ATK_ROLE_LIST;
}

gint ListChildCount(AtkObject* object) { return static_cast<gint>(AsList(object)->rows->len); }

AtkObject* ListChild(AtkObject* object, gint index) {
    PvRowAccessible* row = RowAt(AsList(object), index);
    // ref_child hands the caller a reference of its own, hence the extra ref; the array keeps its
    // own.
    return row ? ATK_OBJECT(g_object_ref(row)) : nullptr;
}

void ListFinalize(GObject* object) {
    // Rows still in the array are orphaned here, since their uncounted owner pointer would
    // otherwise dangle once this object is freed. After Detach the array is already empty.
    g_ptr_array_unref(AsList(object)->rows);
    G_OBJECT_CLASS(pv_list_accessible_parent_class)->finalize(object);
}

void pv_list_accessible_class_init(PvListAccessibleClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = ListFinalize;
    AtkObjectClass* object = ATK_OBJECT_CLASS(klass);
    object->initialize = ListInitialize;
    object->get_n_children = ListChildCount;
    object->ref_child = ListChild;
}

gboolean SelectRow(AtkSelection* selection, gint index) {
    PvListAccessible* list = AsList(selection);
    if (list->list == nullptr || RowAt(list, index) == nullptr) return FALSE;
    // Goes through the box, whose selection event follows, instead of changing any state here; the
    // rows read the selection from the box.
    list->list->SelectFromAssistant(index);
    return TRUE;
}

AtkObject* SelectedRow(AtkSelection* selection, gint nth) {
    PvListAccessible* list = AsList(selection);
    // The list has at most one selected row, so position 0 is the sole valid one.
    PvRowAccessible* row =
        list->list && nth == 0 ? RowAt(list, list->list->GetSelection()) : nullptr;
    return row ? ATK_OBJECT(g_object_ref(row)) : nullptr;
}

gint SelectedCount(AtkSelection* selection) {
    PvListAccessible* list = AsList(selection);
    return list->list && RowAt(list, list->list->GetSelection()) ? 1 : 0;
}

gboolean IsRowSelected(AtkSelection* selection, gint index) {
    PvListAccessible* list = AsList(selection);
    return list->list && RowAt(list, index) && list->list->GetSelection() == index;
}

void pv_list_selection_init(AtkSelectionIface* iface) {
    iface->add_selection = SelectRow;
    iface->ref_selection = SelectedRow;
    iface->get_selection_count = SelectedCount;
    iface->is_child_selected = IsRowSelected;
}

void AddRows(PvListAccessible* list, int first) {
    for (int index = first; index < list->list->RowCount(); ++index) {
        PvRowAccessible* row = NewRow(list, index);
        // Stored before the signal, so that a listener asking for the child at this index finds
        // it.
        g_ptr_array_add(list->rows, row);
        g_signal_emit_by_name(list, "children-changed::add", index, row);
    }
}

// ---- the widget class's maker ----------------------------------------------------------------

using MakeAccessible = AtkObject* (*)(GtkWidget*);
// The class's original maker, saved by Attach before AccessibleOf is installed and shared by all
// widgets of that class.
MakeAccessible toolkitMaker = nullptr;

// Keys for two pointers kept on the widget: the box, which the widget does not own, and the
// accessible object, on which it holds a reference.
GQuark ListQuark() { return g_quark_from_static_string("pv-certificate-list"); }
GQuark AccessibleQuark() { return g_quark_from_static_string("pv-certificate-list-accessible"); }

AtkObject* MakeListAccessible(GtkWidget* widget, CertificateListBox* owner) {
    PvListAccessible* list =
        AsList(g_object_new(pv_list_accessible_get_type(), "widget", widget, nullptr));
    // Must be set before AddRows, which reads the row count and texts through it.
    list->list = owner;
    atk_object_initialize(ATK_OBJECT(list), widget);
    AddRows(list, 0);
    return ATK_OBJECT(list);
}

// Returns a borrowed pointer, as GTK expects of get_accessible. The widget keeps the reference, so
// repeated requests give the same object until Detach or the widget's end.
AtkObject* AccessibleOf(GtkWidget* widget) {
    auto* owner =
        static_cast<CertificateListBox*>(g_object_get_qdata(G_OBJECT(widget), ListQuark()));
    if (owner == nullptr) return toolkitMaker(widget);
    auto* made = static_cast<AtkObject*>(g_object_get_qdata(G_OBJECT(widget), AccessibleQuark()));
    if (made) return made;
    made = MakeListAccessible(widget, owner);
    g_object_set_qdata_full(G_OBJECT(widget), AccessibleQuark(), made, g_object_unref);
    return made;
}

// The list's object if anything has asked for it: until then nobody listens for changes.
PvListAccessible* Existing(CertificateListBox* list) {
    return AsList(g_object_get_qdata(G_OBJECT(list->GetConnectWidget()), AccessibleQuark()));
}

}  // namespace

void CertificateListBoxAccessible::Attach(CertificateListBox* list) {
    GtkWidget* widget = list->GetConnectWidget();
    GtkWidgetClass* klass = GTK_WIDGET_GET_CLASS(widget);
    // Wraps the class once. On a second list the class already holds AccessibleOf; saving that as
    // toolkitMaker would make AccessibleOf call itself without end for ordinary widgets.
    if (klass->get_accessible != AccessibleOf) {
        toolkitMaker = klass->get_accessible;
        klass->get_accessible = AccessibleOf;
    }
    g_object_set_qdata(G_OBJECT(widget), ListQuark(), list);
}

void CertificateListBoxAccessible::Detach(CertificateListBox* list) {
    GObject* widget = G_OBJECT(list->GetConnectWidget());
    // From here on a new request for this widget falls through to the toolkit's maker and cannot
    // reach the box.
    g_object_set_qdata(widget, ListQuark(), nullptr);
    // Stealing takes over the widget's reference without releasing it, so the object survives the
    // steps below until the final unref.
    PvListAccessible* made = AsList(g_object_steal_qdata(widget, AccessibleQuark()));
    if (made == nullptr) return;
    made->list = nullptr;
    g_ptr_array_set_size(made->rows, 0);
    gtk_accessible_set_widget(GTK_ACCESSIBLE(made), nullptr);
    g_object_unref(made);
}

void CertificateListBoxAccessible::RowsAdded(CertificateListBox* list, int first) {
    if (PvListAccessible* made = Existing(list)) AddRows(made, first);
}

void CertificateListBoxAccessible::RowsCleared(CertificateListBox* list) {
    PvListAccessible* made = Existing(list);
    if (made == nullptr) return;
    // Announced from the last row to the first while the objects are still in the array, so each
    // index still fits its row: 3 rows go as 2, 1, 0. The array is emptied afterwards, which marks
    // them defunct.
    for (int index = static_cast<int>(made->rows->len) - 1; index >= 0; --index)
        g_signal_emit_by_name(made, "children-changed::remove", index, RowAt(made, index));
    g_ptr_array_set_size(made->rows, 0);
}

// Moving from row 1 to row 3 with the focus on the list clears SELECTED and FOCUSED on row 1, sets
// both on row 3, names row 3 as the active descendant and ends with selection-changed. Without the
// focus, just SELECTED and selection-changed are sent. A side that is wxNOT_FOUND is skipped.
void CertificateListBoxAccessible::SelectionMoved(CertificateListBox* list, int from, int to) {
    PvListAccessible* made = Existing(list);
    if (made == nullptr) return;
    const bool focused = list->HasFocus();
    if (PvRowAccessible* row = RowAt(made, from)) {
        atk_object_notify_state_change(ATK_OBJECT(row), ATK_STATE_SELECTED, FALSE);
        if (focused) atk_object_notify_state_change(ATK_OBJECT(row), ATK_STATE_FOCUSED, FALSE);
    }
    if (PvRowAccessible* row = RowAt(made, to)) {
        atk_object_notify_state_change(ATK_OBJECT(row), ATK_STATE_SELECTED, TRUE);
        if (focused) {
            atk_object_notify_state_change(ATK_OBJECT(row), ATK_STATE_FOCUSED, TRUE);
            g_signal_emit_by_name(made, "active-descendant-changed", row);
        }
    }
    g_signal_emit_by_name(made, "selection-changed");
}

void CertificateListBoxAccessible::FocusChanged(CertificateListBox* list, int selected,
                                                bool focused) {
    PvListAccessible* made = Existing(list);
    PvRowAccessible* row = made ? RowAt(made, selected) : nullptr;
    // Covers a list nobody has asked about as well as one with no selected row; neither has an
    // item whose focus could change.
    if (row == nullptr) return;
    atk_object_notify_state_change(ATK_OBJECT(row), ATK_STATE_FOCUSED, focused);
    if (focused) g_signal_emit_by_name(made, "active-descendant-changed", row);
}
