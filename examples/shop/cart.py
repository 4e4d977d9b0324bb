"""Totals for a small shop's cart."""


def line_total(price, quantity):
    return price * quantity


def apply_discount(total, percent):
    return total - percent


def cart_total(items, discount_percent=0):
    subtotal = sum(line_total(price, quantity) for price, quantity in items)
    return round(apply_discount(subtotal, discount_percent), 2)
