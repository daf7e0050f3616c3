// The Apple APIs the macOS files use that GNUstep (which scripts/check-macos type-checks them against) lacks,
// declared from Apple's public documentation, each under its framework. Only for that type check: nothing
// here is ever compiled into the bridge. A section is read when the check's stand-in for its framework's
// umbrella header is included (QUILLBEAM_DECLARE_… set), so a file that forgets an #import still fails; the
// Qt section is read before every file, as Qt's own headers on macOS declare it.
// Signatures and names follow Apple's documentation; values that only a Mac's headers give are left out or
// borrowed from GNUstep's equivalent, since a type check never needs them.

// ---- Qt's Darwin conversions (QString::toNSString and friends) ----------------------------------------------
// Qt declares them inside its classes only when it sees Darwin, so the class definitions are read here once
// as macOS sees them: Q_OS_DARWIN is set only while <QtCore/qstring.h> (with qbytearray.h and qstringview.h)
// is first read, after <QtCore/qglobal.h> has settled the platform as Linux (its Darwin part needs Apple's
// SDK headers). The annotations are the ones Qt gives them with Apple's clang.
#if !defined(QUILLBEAM_DECLARE_QT_DARWIN_DONE)
#define QUILLBEAM_DECLARE_QT_DARWIN_DONE
#include <QtCore/qglobal.h>
#define Q_OS_DARWIN
#undef Q_DECL_CF_RETURNS_RETAINED
#define Q_DECL_CF_RETURNS_RETAINED __attribute__((cf_returns_retained))
#if defined(__OBJC__)
#undef Q_DECL_NS_RETURNS_AUTORELEASED
#define Q_DECL_NS_RETURNS_AUTORELEASED __attribute__((ns_returns_autoreleased))
#endif
#include <QtCore/qstring.h>
#undef Q_OS_DARWIN
#endif

// ---- CoreFoundation: the basics of objects and strings (Foundation and IOKit bring it in) -----------------
#if (defined(QUILLBEAM_DECLARE_COREFOUNDATION) || defined(QUILLBEAM_DECLARE_FOUNDATION) ||                             \
     defined(QUILLBEAM_DECLARE_IOKIT)) &&                                                                              \
    !defined(QUILLBEAM_DECLARE_COREFOUNDATION_DONE)
#define QUILLBEAM_DECLARE_COREFOUNDATION_DONE
extern "C" {
// CFTypeRef: an untyped, generic reference to any Core Foundation object.
typedef const void *CFTypeRef;
// CFIndex: an integer type for sizes and indices.
typedef long CFIndex;
// CFStringRef: a reference to an immutable CFString object.
typedef const struct __CFString *CFStringRef;
// CFRetain: retains a Core Foundation object.
CFTypeRef CFRetain(CFTypeRef cf);
// CFRelease: releases a Core Foundation object.
void CFRelease(CFTypeRef cf);
// CFStringGetLength: the number of UTF-16 code units in a string.
CFIndex CFStringGetLength(CFStringRef theString);
}
#endif

// ---- Foundation ----------------------------------------------------------------------------------------------
#if defined(QUILLBEAM_DECLARE_FOUNDATION) && !defined(QUILLBEAM_DECLARE_FOUNDATION_DONE)
#define QUILLBEAM_DECLARE_FOUNDATION_DONE
// nil: on macOS a null pointer constant in C++, so it passes for any pointer (an NSError ** argument takes
// it); GNU's runtime makes it (id)0.
#undef nil
#define nil nullptr
extern "C" {
// CFBridgingRetain: casts an Objective-C pointer to a Core Foundation pointer and transfers ownership to the caller.
CFTypeRef CFBridgingRetain(id X);
// CFBridgingRelease: moves a non-Objective-C pointer to Objective-C and transfers ownership to ARC.
id CFBridgingRelease(CFTypeRef X);
}
#endif

// ---- AppKit --------------------------------------------------------------------------------------------------
#if defined(QUILLBEAM_DECLARE_APPKIT) && !defined(QUILLBEAM_DECLARE_APPKIT_DONE)
#define QUILLBEAM_DECLARE_APPKIT_DONE
// NSEventModifierFlags (macOS 10.12 names): the modifier keys, as NSEvent.modifierFlags and
// NSMenuItem.keyEquivalentModifierMask take them; each is the documented successor of GNUstep's older name.
enum : NSEventModifierFlags {
    // NSEventModifierFlagShift: the Shift key (formerly NSShiftKeyMask).
    NSEventModifierFlagShift = NSShiftKeyMask,
    // NSEventModifierFlagControl: the Control key (formerly NSControlKeyMask).
    NSEventModifierFlagControl = NSControlKeyMask,
    // NSEventModifierFlagOption: the Option or Alternate key (formerly NSAlternateKeyMask).
    NSEventModifierFlagOption = NSAlternateKeyMask,
    // NSEventModifierFlagCommand: the Command key (formerly NSCommandKeyMask).
    NSEventModifierFlagCommand = NSCommandKeyMask,
};

@interface NSMenu (QuillBeamAppleAPI)
// -[NSMenu removeAllItems]: removes all the menu's items (macOS 10.6).
- (void)removeAllItems;
@end

@interface NSMenuItem (QuillBeamAppleAPI)
// NSMenuItem.hidden: whether the menu item is hidden (macOS 10.5).
@property(getter=isHidden) BOOL hidden;
@end

@interface NSStatusItem (QuillBeamAppleAPI)
// NSStatusItem.button: the button that appears in the status bar (macOS 10.10).
@property(readonly, strong) NSStatusBarButton *button;
@end

@interface NSApplication (QuillBeamAppleAPI)
// -[NSApplication activationPolicy]: the app's activation policy (Dock icon and menu bar, or neither).
- (NSApplicationActivationPolicy)activationPolicy;
// -[NSApplication setActivationPolicy:]: changes the activation policy; returns whether it was changed.
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;
@end
#endif

// ---- IOKit power management (IOKit/pwr_mgt/IOPMLib.h) -------------------------------------------------------
#if defined(QUILLBEAM_DECLARE_IOKIT) && !defined(QUILLBEAM_DECLARE_IOKIT_DONE)
#define QUILLBEAM_DECLARE_IOKIT_DONE
#include <cstdint>
extern "C" {
// IOReturn: the result code of an IOKit call.
typedef int IOReturn;
// kIOReturnSuccess: the call succeeded.
constexpr IOReturn kIOReturnSuccess = 0;
// IOPMAssertionID: identifies a power assertion, for releasing it later.
typedef uint32_t IOPMAssertionID;
// kIOPMNullAssertionID: an invalid assertion ID.
constexpr IOPMAssertionID kIOPMNullAssertionID = 0;
// IOPMAssertionLevel: whether an assertion is on or off.
typedef uint32_t IOPMAssertionLevel;
// kIOPMAssertionLevelOff, kIOPMAssertionLevelOn: the levels of an assertion.
constexpr IOPMAssertionLevel kIOPMAssertionLevelOff = 0;
constexpr IOPMAssertionLevel kIOPMAssertionLevelOn = 255;
// kIOPMAssertionTypePreventUserIdleSystemSleep: prevents the system from sleeping when the user is idle.
extern const CFStringRef kIOPMAssertionTypePreventUserIdleSystemSleep;
// IOPMAssertionCreateWithName: creates a power assertion with a name the user can see (macOS 10.6).
IOReturn IOPMAssertionCreateWithName(CFStringRef AssertionType, IOPMAssertionLevel AssertionLevel,
                                     CFStringRef AssertionName, IOPMAssertionID *AssertionID);
// IOPMAssertionRelease: releases a power assertion.
IOReturn IOPMAssertionRelease(IOPMAssertionID AssertionID);
}
#endif

// ---- ServiceManagement (macOS 13) ----------------------------------------------------------------------------
#if defined(QUILLBEAM_DECLARE_SERVICEMANAGEMENT) && !defined(QUILLBEAM_DECLARE_SERVICEMANAGEMENT_DONE)
#define QUILLBEAM_DECLARE_SERVICEMANAGEMENT_DONE
// SMAppServiceStatus: the state of a service the app registers.
typedef NS_ENUM(NSInteger, SMAppServiceStatus) {
    SMAppServiceStatusNotRegistered,
    SMAppServiceStatusEnabled,
    SMAppServiceStatusRequiresApproval,
    SMAppServiceStatusNotFound,
};

// SMAppService: an object that controls helper executables that live inside an app's main bundle.
@interface SMAppService : NSObject
// SMAppService.mainAppService: the service for the main app itself, as a login item.
@property(class, readonly) SMAppService *mainAppService;
// SMAppService.status: the service's status.
@property(readonly) SMAppServiceStatus status;
// -[SMAppService registerAndReturnError:]: registers the service so it can begin launching.
- (BOOL)registerAndReturnError:(NSError **)error;
// -[SMAppService unregisterAndReturnError:]: unregisters the service so the system no longer launches it.
- (BOOL)unregisterAndReturnError:(NSError **)error;
@end
#endif
